// Command-line parsing of voltmon-log.
#include "tools/log_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "capture/output_file.h"
#include "sim/error.h"
#include "sim/text.h"
#include "tools/options.h"

namespace logger {

using sim::UsageError;

// Turns text such as "10min" into seconds: strtod reads the number, whatever it leaves over is the
// unit, and the result is their product, here 10 * 60 = 600. Failures throw UsageError naming the
// flag, so a returned value is above 0 and at most 1e8.
double parse_duration(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  // strtod reports a number out of range only through errno and does not clear it on success, so a
  // value left by an earlier call would reject good input.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  // 0 marks an unknown unit and is rejected below. The unit must match exactly: "5 s" leaves " s"
  // and fails.
  double scale = 0;
  if (unit.empty() || unit == "s")
    scale = 1;
  else if (unit == "ms")
    scale = 0.001;
  else if (unit == "min")
    scale = 60;
  else if (unit == "h")
    scale = 3600;
  // Written plainly: digits first, no sign, blank or hexadecimal.
  const bool plain = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.') &&
                     text.find_first_of("xX") == std::string::npos;
  // A lone "." passes the plain test but gives strtod nothing to convert, which the comparison of
  // end with the start catches.
  if (!plain || end == text.c_str() || errno != 0 || scale == 0 || !std::isfinite(v) || v <= 0)
    throw UsageError(flag + " '" + sim::excerpt(text) +
                     "': expected a time above 0: seconds, or a number with ms, s, min or h");
  // The limit applies after scaling: 27777h is 99,997,200 seconds and passes, 27778h is
  // 100,000,800 and does not.
  if (v * scale > 1e8) throw UsageError(flag + " '" + sim::excerpt(text) + "': more than 100,000,000 seconds");
  return v * scale;
}

// The help text is one raw string, which ends at the first closing parenthesis followed by a
// double quote, so that pair cannot appear in it. Units, defaults and conflicts described here are
// enforced separately by the parsing code, so change both together.
std::string log_usage() {
  return R"(Usage: voltmon-log [OPTION]... [PORT | FILE | -]
Reads the serial report of a voltmon device (or of voltmon-sim) into a CSV of
readings, its events, JSON lines, a plot and a live chart in the terminal.

Input, one of:
  PORT            a serial port: /dev/ttyACM0, a /dev/serial/by-id/ name, the
                  pseudo-terminal of voltmon-sim --serial pty. A port under
                  /dev/ or a symbolic link that is not there yet is waited for.
                  None named: the device found by its USB identity (2e8a:f00f)
  FILE            a recording, read to its end; it must exist. It holds no
                  times: its rows are timed at 76 ms a report line, the
                  device's nominal cycle (seconds_at_76ms_a_cycle)
  -               standard input (a file on it is a recording)
  --list          list the device's ports and exit (status 1 if none)
  --no-reconnect  end when the port goes away (by default: wait for it)

Output:
  --csv FILE      one row per report line (default: standard output; with
                  --live: none)
  --events FILE   calibrations, resets, display failures, unreadable lines,
                  the port lost and back; --csv's name: '#' rows in that file
  --jsonl FILE    readings and events, one JSON object a line
  --plot FILE     the voltage against time at the end, FILE.png or FILE.svg
  --plot-every D  also redraw the plot every D while the log runs
  --live          a chart of the last minute in the terminal
  --verbose       each event and unreadable line on standard error
  --quiet         no summary on standard error

Stopping, whichever comes first (without: the input's end or Ctrl-C):
  --duration D    after D: seconds, or a number with ms, s, min or h
  --lines N       after N report lines

Other:
  --help          this text
  --version       the version

Outputs appear whole or not at all, also after Ctrl-C, SIGTERM or a hang-up.
Exit status: 0 the log ended; 1 --list found no device; 2 a wrong flag, an
unusable input or output, or a failed write; 128+N after signal N (130 after
Ctrl-C, 143 after SIGTERM, 129 after a hang-up). See voltmon-log(1).

Examples:
  voltmon-log --live --csv log.csv --plot log.png
  voltmon-log /dev/ttyACM0 --duration 10min --csv log.csv --events log.csv
  voltmon-log --list
  voltmon-sim --serial pty --wait-for-host --pty-link sim-port --seconds 60 &
  voltmon-log sim-port --csv sim.csv
  voltmon-log recorded.txt --jsonl log.jsonl --verbose
)";
}

// Works in two stages: the loop stores each word's effect in o, then the checks below it compare
// options with one another. Those wait for the whole command line, so the order of flags does not
// matter to them. Unusable input throws UsageError.
LogOptions parse_log_options(int argc, const char* const* argv) {
  LogOptions o;
  // Tells a CSV the user asked for from the default set after the loop; o.csv alone cannot, since
  // both may be "-".
  bool csv_given = false;
  bool input_given = false;

  // Flags without a value, and flags with one (given as the next word or after '=').
  const struct Switch {
    const char* name;
    bool* to;
    bool value;
  } switches[] = {
      {"--list", &o.list, true},       {"--live", &o.live, true},      {"--no-reconnect", &o.reconnect, false},
      {"--verbose", &o.verbose, true}, {"--quiet", &o.quiet, true},    {"--help", &o.help, true},
      {"-h", &o.help, true},           {"--version", &o.version, true}};
  // Builds a setter that stores a non-empty name in the given string. The setter keeps a reference
  // to that member of o, so it must not outlive o.
  const auto file = [](std::string& to) {
    return [&to](const std::string& flag, const std::string& name) {
      if (name.empty()) throw UsageError(flag + ": empty file name");
      to = name;
    };
  };
  using Setter = std::function<void(const std::string& flag, const std::string& value)>;
  // A repeated flag calls its setter again, so the last value wins, unlike a second input, which
  // is an error.
  const std::vector<std::pair<std::string, Setter>> valued = {
      {"--csv",
       [&](const std::string& flag, const std::string& v) {
         file(o.csv)(flag, v);
         csv_given = true;
       }},
      {"--events", file(o.events)},
      {"--jsonl", file(o.jsonl)},
      {"--plot",
       [&](const std::string& flag, const std::string& v) {
         file(o.plot)(flag, v);
         // Runs after the name is stored, because the format is derived from o.plot.
         o.plot_format = sim::plot_format_of(o.plot, flag);
       }},
      {"--plot-every", [&](const std::string& flag, const std::string& v) { o.plot_every = parse_duration(flag, v); }},
      {"--duration", [&](const std::string& flag, const std::string& v) { o.duration = parse_duration(flag, v); }},
      {"--lines", [&](const std::string& flag, const std::string& v) { o.lines = sim::parse_count(flag, v); }},
  };

  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-" is an input, although other words starting with a dash are flags.
    if (word == "-" || word.empty() || word[0] != '-') {
      if (word.empty()) throw UsageError("empty input name");
      if (input_given) throw UsageError("'" + word + "': one input only (already reading " + o.input + ")");
      o.input = word;
      input_given = true;
      continue;
    }
    // Only words with two dashes are split at the first '='. Without one, eq is npos and substr
    // yields the whole word as the flag.
    const size_t eq = word.compare(0, 2, "--") == 0 ? word.find('=') : std::string::npos;
    const std::string flag = word.substr(0, eq);
    bool known = false;
    for (const Switch& s : switches) {
      if (flag != s.name) continue;
      if (eq != std::string::npos) throw UsageError(flag + ": takes no value");
      *s.to = s.value;
      known = true;
    }
    for (const auto& [name, set] : valued) {
      if (flag != name) continue;
      // The next word is taken as the value even if it starts with a dash, which lets "--csv -"
      // name standard output. "--csv=" instead passes an empty value, which the file setter
      // refuses.
      if (eq == std::string::npos && i + 1 >= argc) throw UsageError(flag + ": missing value");
      set(flag, eq != std::string::npos ? word.substr(eq + 1) : argv[++i]);
      known = true;
    }
    if (!known) throw UsageError("unknown option '" + word + "'");
  }
  // Help and version skip the combination checks, but a bad word anywhere on the line has already
  // thrown.
  if (o.help || o.version) return o;
  if (o.list) {
    if (input_given || csv_given || !o.events.empty() || !o.jsonl.empty() || !o.plot.empty() || o.live)
      throw UsageError("--list takes no input and writes nothing else");
    return o;
  }
  // Comes after the --list return and before the checks below, which rely on the final o.csv.
  if (!csv_given && !o.live) o.csv = "-";
  if (o.plot_every > 0 && o.plot.empty()) throw UsageError("--plot-every needs --plot FILE");
  // With --live the default above is not applied, so a CSV on "-" here was asked for explicitly.
  if (o.live && (o.csv == "-" || o.jsonl == "-" || o.events == "-"))
    throw UsageError("--live: standard output shows the chart; write the CSV, events or JSON lines to a file");

  // Two outputs on one file destroy each other; an output on the input destroys the recording
  // (standard input and output included: "- < rec.txt", "rec.txt >> rec.txt"). Files are told
  // apart by device and inode, as the simulator's are. The one exception: --events with the
  // name of --csv asks for one file.
  if (!o.events.empty() && !o.csv.empty())
    o.events_in_csv = o.events == o.csv ||
                      (o.events != "-" && o.csv != "-" && sim::same_file({"", o.events, true}, {"", o.csv, true}));
  // The input goes in first, marked false where outputs are marked true, so the final check can
  // also compare outputs with it.
  std::vector<sim::RunPath> files = {{o.input == "-" ? "standard input" : "", o.input, false}};
  std::vector<std::string> on_standard_output;
  // Registers one output and lets a single flag claim standard output. "--jsonl -" alone fails,
  // because the defaulted CSV claimed it first; the message then adds the hint about the default.
  const auto output = [&](const std::string& flag, const std::string& path) {
    if (path == "-") {
      if (!on_standard_output.empty())
        throw UsageError(on_standard_output.front() + " and " + flag + " are both standard output" +
                         (on_standard_output.front() == "--csv" && !csv_given
                              ? " (the CSV's default: give --csv a file)"
                              : ""));
      on_standard_output.push_back(flag);
    }
    files.push_back({path == "-" ? "standard output (" + flag + ")" : flag, path, true});
  };
  output("--csv", o.csv);
  output("--jsonl", o.jsonl);
  output("--plot", o.plot);
  // Shared events are not a second output. Registering them when both names are "-" would throw;
  // "--events -" alone is such a case, as the CSV defaults to "-" too.
  if (!o.events_in_csv) output("--events", o.events);
  sim::check_distinct_files(files);
  return o;
}

}  // namespace logger
