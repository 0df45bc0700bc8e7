// Command-line parsing of voltmon-log.
#include "tools/log_options.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "sim/error.h"
#include "sim/text.h"
#include "tools/options.h"

namespace logger {

using sim::UsageError;

namespace {

// What a path names, so that "a", "./a" and a link to a compare equal: the file's identity
// where it exists, else its folder's real path and its name.
std::string identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return path;
  return std::string(real) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

double parse_duration(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end;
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
  if (!plain || end == text.c_str() || errno != 0 || scale == 0 || !std::isfinite(v) || v <= 0)
    throw UsageError(flag + " '" + sim::excerpt(text) +
                     "': expected a time above 0: seconds, or a number with ms, s, min or h");
  if (v * scale > 1e8) throw UsageError(flag + " '" + sim::excerpt(text) + "': more than 100,000,000 seconds");
  return v * scale;
}

std::string log_usage() {
  return R"(Usage: voltmon-log [OPTION]... [PORT | FILE | -]
Reads the serial report of a voltmon device (or of voltmon-sim) and turns it into a CSV of
readings, events, JSON lines, a plot and a live chart in the terminal.

What it reads:
  PORT                 a serial port: /dev/ttyACM0, a /dev/serial/by-id/ name, the
                       pseudo-terminal of voltmon-sim --serial pty. Opened raw at 115200
                       baud with DTR raised. Without PORT: the only device found by its USB
                       identity (2e8a:f00f); if there are none or several, it says which
  FILE                 a recording of the stream (read to its end)
  -                    standard input
  --list               list the device's ports (USB 2e8a:f00f), one a line, and exit
                       (status 1 if there is none)
  --no-reconnect       end when the port goes away; by default the log waits for the
                       device to come back and goes on, marking the event (and a named
                       port that is not there yet is waited for)

What it writes:
  --csv FILE           one row per report line: host_time (ISO 8601, UTC, milliseconds),
                       seconds since the log started, raw, calibrated, filtered, volts (the
                       values as the device wrote them), power_up (1, then one more after
                       each reset or return of the port); a header first (default: standard
                       output; with --live: none)
  --events FILE        calibrations, resets (a calibration line after report lines),
                       display failures, unreadable lines and the port going and coming back,
                       as CSV: host_time, seconds, event, detail. Give it the same name as
                       --csv for one file, the events as '#' comment rows among the readings
  --jsonl FILE         readings and events, one JSON object a line ("type": "report" or the
                       event's name)
  --plot FILE          the voltage against time at the end, FILE.png or FILE.svg, with the
                       calibration lines marked and min, max and mean in the legend
  --plot-every D       also redraw the plot every D (as for --duration) while the log runs
  --live               a chart of the last minute in the terminal with the latest values and
                       counts, redrawn as lines arrive (standard output must be a terminal)
  --verbose            show each unreadable line (escaped) and each event on standard error
  --quiet              no summary on standard error

When it stops (whichever comes first; without either it runs until the input ends or Ctrl-C):
  --duration D         after D: seconds, or a number with ms, s, min or h (90, 1.5min, 2h)
  --lines N            after N report lines

Other:
  --help               this text
  --version            the version

Files appear whole or not at all: written beside their name and put in place at the end
(the plot at every refresh too). Ctrl-C, SIGTERM or a hang-up ends the log cleanly, every
output whole.
At the end a summary goes to standard error: lines, report lines, unreadable lines,
calibrations (and resets), display failures and port losses when there were any, duration,
and the minimum, maximum, mean and sample standard deviation of volts.
Exit status: 0 when the log ended (its input ended, a limit was reached, or the port went
away with --no-reconnect), 1 when --list found no device, 2 on a wrong flag, an unusable port
or file, no device or several when none was named, or a failed write, 130 after Ctrl-C,
SIGTERM or a hang-up.

Examples:
  voltmon-log --live --csv log.csv --plot log.png
  voltmon-log /dev/ttyACM0 --duration 10min --csv log.csv --events log.csv
  voltmon-log --list
  voltmon-sim --serial pty --wait-for-host --pty-link sim-port --seconds 60 &
  voltmon-log sim-port --csv sim.csv
  voltmon-log recorded.txt --jsonl log.jsonl --verbose
)";
}

LogOptions parse_log_options(int argc, const char* const* argv) {
  LogOptions o;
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
  const auto file = [](std::string& to) {
    return [&to](const std::string& flag, const std::string& name) {
      if (name.empty()) throw UsageError(flag + ": empty file name");
      to = name;
    };
  };
  using Setter = std::function<void(const std::string& flag, const std::string& value)>;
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
         o.plot_format = sim::plot_format_of(o.plot, flag);
       }},
      {"--plot-every", [&](const std::string& flag, const std::string& v) { o.plot_every = parse_duration(flag, v); }},
      {"--duration", [&](const std::string& flag, const std::string& v) { o.duration = parse_duration(flag, v); }},
      {"--lines", [&](const std::string& flag, const std::string& v) { o.lines = sim::parse_count(flag, v); }},
  };

  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-" || word.empty() || word[0] != '-') {
      if (word.empty()) throw UsageError("empty input name");
      if (input_given) throw UsageError("'" + word + "': one input only (already reading " + o.input + ")");
      o.input = word;
      input_given = true;
      continue;
    }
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
      if (eq == std::string::npos && i + 1 >= argc) throw UsageError(flag + ": missing value");
      set(flag, eq != std::string::npos ? word.substr(eq + 1) : argv[++i]);
      known = true;
    }
    if (!known) throw UsageError("unknown option '" + word + "'");
  }
  if (o.help || o.version) return o;
  if (o.list) {
    if (input_given || csv_given || !o.events.empty() || !o.jsonl.empty() || !o.plot.empty() || o.live)
      throw UsageError("--list takes no input and writes nothing else");
    return o;
  }
  if (!csv_given && !o.live) o.csv = "-";
  if (o.plot_every > 0 && o.plot.empty()) throw UsageError("--plot-every needs --plot FILE");
  if (o.live && (o.csv == "-" || o.jsonl == "-" || o.events == "-"))
    throw UsageError("--live: standard output shows the chart; write the CSV, events or JSON lines to a file");

  // Two outputs on one file destroy each other; an output on the input destroys the recording.
  // The one exception: --events with the name of --csv asks for one file.
  if (!o.events.empty() && !o.csv.empty())
    o.events_in_csv = o.events == o.csv || (o.events != "-" && o.csv != "-" && identity(o.events) == identity(o.csv));
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"--csv", o.csv}, {"--jsonl", o.jsonl}, {"--plot", o.plot}};
  if (!o.events_in_csv) outputs.push_back({"--events", o.events});
  for (size_t a = 0; a < outputs.size(); ++a) {
    if (outputs[a].second.empty()) continue;
    if (outputs[a].second != "-" && !o.input.empty() && o.input != "-" &&
        identity(outputs[a].second) == identity(o.input))
      throw UsageError(outputs[a].first + " " + outputs[a].second + ": is the input");
    for (size_t b = a + 1; b < outputs.size(); ++b) {
      if (outputs[b].second.empty()) continue;
      const bool both_stdout = outputs[a].second == "-" && outputs[b].second == "-";
      if (both_stdout || (outputs[a].second != "-" && identity(outputs[a].second) == identity(outputs[b].second)))
        throw UsageError(outputs[a].first + " and " + outputs[b].first + " name the same file (" + outputs[b].second +
                         ")");
    }
  }
  return o;
}

}  // namespace logger
