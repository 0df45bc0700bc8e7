// The command line of voltmon-sim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/adc_errors.h"
#include "board/board.h"
#include "capture/image.h"
#include "capture/output_file.h"
#include "sim/scenario.h"

namespace sim {

enum class HostMode { reading, none, opens_at, stops_reading_at };

struct Options {
  double seconds = 10.0;      // virtual run time from power-up (10 s unless --cycles alone is given)
  uint64_t cycles = 0;        // stop after this many loop() calls (0: no limit)
  bool seconds_given = false;
  std::string input = "demo";
  std::string serial = "-";   // "-": standard output; "pty": a pseudo-terminal
  std::string screen;         // .pbm or .png; empty: none
  bool screen_pbm = false;    // the --screen name ends in .pbm (else .png)
  HostMode host = HostMode::reading;
  double host_at_seconds = 0.0;  // for opens-at and stops-reading-at
  bool no_panel = false;
  bool no_display_memory = false;
  bool quiet = false;         // no summary on standard error
  bool help = false;
  bool version = false;       // --version: print the version and stop

  // Logic-analyser capture of the I2C bus.
  std::string i2c_vcd;        // empty: none
  double vcd_from_seconds = 0.0;
  double vcd_to_seconds = -1.0;  // below 0: to the end of the run

  // Pictures.
  std::string gif;            // animated GIF of the panel; empty: none
  Look look;                  // --scale, --gap, --theme (contrast comes from the panel)
  std::string compare;        // reference PBM; empty: none
  std::string diff;           // difference picture (PNG) when the comparison fails

  // Watching the device.
  double realtime = 0.0;      // virtual seconds per wall second; 0: as fast as possible
  bool view = false;          // live view in the terminal
  std::string web;            // --web [ADDR:]PORT: the view in a browser; empty: none

  // The converter's errors (none by default) and the seed of its noise.
  board::AdcErrorSettings adc;
  uint64_t seed = board::kDefaultAdcSeed;

  // Serial-stream checks.
  std::string expect;         // empty: none
  std::vector<std::string> fail;

  // Scenarios and their reports.
  std::vector<std::string> scenarios;  // --scenario FILE, in the order given
  unsigned jobs = 0;          // -j N: scenario processes at a time (0: one per processor)
  std::string junit;          // JUnit XML of the scenarios; empty: none
  std::string json;           // JSON summary of the runs; empty: none
  std::string csv;            // report lines as CSV; empty: none
  // Power, resets and the USB port's identity.
  std::vector<double> power_cycle_at;  // seconds at which the supply goes away
  double power_off_seconds = 0.1;      // ... and for how long
  uint64_t chip_id = board::Board::kDefaultChipId;  // the chip's unique ID, the USB serial number
  bool usb_info = false;               // print the USB descriptors instead of running
  std::string pty_link;                // --serial pty: link to the terminal; "": the by-id name
  bool wait_for_host = false;          // --serial pty: hold virtual time until a client opens

  bool serial_pty() const { return serial == "pty"; }
  bool paced() const { return realtime > 0.0; }
};

// A count given on the command line (--cycles, --lines): a whole number above 0; throws
// UsageError naming `flag`.
uint64_t parse_count(const std::string& flag, const std::string& text);

// A time given in seconds on the command line, as virtual nanoseconds.
inline uint64_t ns_of(double seconds) { return static_cast<uint64_t>(seconds * 1e9 + 0.5); }

// Parses argv; throws UsageError naming the offending flag or value.
Options parse_options(int argc, const char* const* argv);

// Every file the options name, outputs and inputs, standard output when the serial stream
// goes there.
std::vector<RunPath> files_named(const Options& options);

// The scenario the run flags build: --input and --host at power-up, --fail and --expect as
// steps, --seconds and --cycles as the limits that normally end the run.
Scenario scenario_of(const Options& options);

// The --help text.
std::string usage();

// The difference picture's name for a reference: FILE.pbm -> FILE.diff.png.
std::string default_diff_path(const std::string& reference);

}  // namespace sim
