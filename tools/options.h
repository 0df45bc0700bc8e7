// The command line of voltmon-sim.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class HostMode { reading, none, opens_at, stops_reading_at };

struct Options {
  double seconds = 10.0;      // virtual run time from power-up
  uint64_t cycles = 0;        // stop after this many loop() calls (0: no limit)
  std::string input = "demo";
  std::string serial = "-";   // "-": standard output
  std::string screen;         // .pbm or .png; empty: none
  HostMode host = HostMode::reading;
  double host_at_seconds = 0.0;  // for opens-at and stops-reading-at
  bool no_panel = false;
  bool no_display_memory = false;
  bool quiet = false;         // no summary on standard error
  bool help = false;
};

// Parses argv; throws UsageError naming the offending flag or value.
Options parse_options(int argc, const char* const* argv);

// The --help text.
std::string usage();

}  // namespace sim
