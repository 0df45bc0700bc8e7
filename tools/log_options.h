// The command line of voltmon-log.
#pragma once

#include <cstdint>
#include <string>

#include "capture/plot.h"

namespace logger {

struct LogOptions {
  std::string input;   // port, file or "-"; empty: find the device
  bool list = false;   // --list: the device's ports, then exit
  std::string csv;     // "-": standard output; empty: none (the default with --live)
  std::string events;  // empty: none
  std::string jsonl;   // empty: none; "-": standard output
  std::string plot;    // .png or .svg; empty: none
  sim::PlotFormat plot_format = sim::PlotFormat::png;
  double plot_every = 0;  // seconds between plot refreshes; 0: only at the end
  bool live = false;
  double duration = 0;  // seconds; 0: no limit
  uint64_t lines = 0;   // report lines; 0: no limit
  bool reconnect = true;
  bool verbose = false;
  bool quiet = false;  // no summary
  bool help = false;
  bool version = false;
  bool events_in_csv = false;  // --events names the --csv file: '#' comment rows in it
};

// Parses argv; throws sim::UsageError naming the offending flag or value. Paths are checked
// against each other (two outputs on one file, an output on the input) but not opened.
LogOptions parse_log_options(int argc, const char* const* argv);

// "90", "90s", "1.5min", "2h": seconds, above 0. Throws sim::UsageError naming `flag`.
double parse_duration(const std::string& flag, const std::string& text);

std::string log_usage();

}  // namespace logger
