// Command-line parsing of voltmon-log.
#include "tools/log_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sim/error.h"

namespace logger {

using sim::UsageError;

namespace {

uint64_t parse_count(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || errno != 0 || end != text.c_str() + text.size() || v == 0)
    throw UsageError(flag + " '" + text + "': expected a whole number above 0");
  return v;
}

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
  const std::string unit = end ? std::string(end) : "";
  double scale = 0;
  if (unit.empty() || unit == "s")
    scale = 1;
  else if (unit == "ms")
    scale = 0.001;
  else if (unit == "min")
    scale = 60;
  else if (unit == "h")
    scale = 3600;
  if (text.empty() || end == text.c_str() || errno != 0 || scale == 0 || !std::isfinite(v) || v <= 0 ||
      text[0] == '+' || text[0] == ' ')
    throw UsageError(flag + " '" + text + "': expected a time above 0: seconds, or a number with ms, s, min or h");
  if (v * scale > 1e8) throw UsageError(flag + " '" + text + "': more than 100,000,000 seconds");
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
                       device to come back and goes on, marking the event

What it writes:
  --csv FILE           one row per report line: host_time (ISO 8601, UTC, milliseconds),
                       seconds since the log started, raw, calibrated, filtered, volts, the
                       values as the device wrote them; a header first (default: standard
                       output; with --live: none)
  --events FILE        calibrations, resets (a calibration line after report lines),
                       display failures, unreadable lines and the port going and coming back,
                       as CSV: host_time, seconds, event, detail. Give it the same name as
                       --csv for one file, the events as '#' comment rows among the readings
  --jsonl FILE         readings and events, one JSON object a line ("type": "report" or the
                       event's name)
  --plot FILE          the voltage against time at the end, FILE.png or FILE.svg, with the
                       calibration lines marked and min, max and mean in the legend
  --plot-every S       also redraw the plot every S seconds while the log runs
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
(the plot at every refresh too). Ctrl-C or SIGTERM ends the log cleanly, every output whole.
At the end a summary goes to standard error: lines, report lines, unreadable lines,
calibrations, duration, and the minimum, maximum, mean and sample standard deviation of volts.
Exit status: 0 when the log ended (its input ended, a limit was reached, or the port went
away with --no-reconnect), 1 when --list found no device, 2 on a wrong flag, an unusable port
or file, no device or several when none was named, or a failed write, 130 after Ctrl-C or
SIGTERM.

Examples:
  voltmon-log --live --csv log.csv --plot log.png
  voltmon-log /dev/ttyACM0 --duration 10min --csv log.csv --events log.csv
  voltmon-log --list
  voltmon-sim --serial pty --seconds 60     # then: voltmon-log /dev/pts/N --csv sim.csv
  voltmon-log recorded.txt --jsonl log.jsonl --verbose
)";
}

LogOptions parse_log_options(int argc, const char* const* argv) {
  LogOptions o;
  bool csv_given = false;
  bool input_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool inline_value = false;
    const size_t eq = flag.find('=');
    if (flag.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_value = true;
    }
    const auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= argc) throw UsageError(flag + ": missing value");
      return argv[++i];
    };
    const auto no_value = [&] {
      if (inline_value) throw UsageError(flag + ": takes no value");
    };
    const auto file_name = [&]() {
      std::string name = next();
      if (name.empty()) throw UsageError(flag + ": empty file name");
      return name;
    };
    if (flag == "--list") {
      no_value();
      o.list = true;
    } else if (flag == "--csv") {
      o.csv = file_name();
      csv_given = true;
    } else if (flag == "--events") {
      o.events = file_name();
    } else if (flag == "--jsonl") {
      o.jsonl = file_name();
    } else if (flag == "--plot") {
      o.plot = file_name();
      o.plot_format = sim::plot_format_of(o.plot, "--plot");
    } else if (flag == "--plot-every") {
      o.plot_every = parse_duration(flag, next());
    } else if (flag == "--live") {
      no_value();
      o.live = true;
    } else if (flag == "--duration") {
      o.duration = parse_duration(flag, next());
    } else if (flag == "--lines") {
      o.lines = parse_count(flag, next());
    } else if (flag == "--no-reconnect") {
      no_value();
      o.reconnect = false;
    } else if (flag == "--verbose") {
      no_value();
      o.verbose = true;
    } else if (flag == "--quiet") {
      no_value();
      o.quiet = true;
    } else if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--version") {
      o.version = true;
    } else if (flag == "-" || flag.empty() || flag[0] != '-') {
      if (input_given) throw UsageError("'" + flag + "': one input only (already reading " + o.input + ")");
      if (flag.empty()) throw UsageError("empty input name");
      o.input = flag;
      input_given = true;
    } else {
      throw UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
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
  std::vector<std::pair<std::string, std::string>> outputs = {{"--csv", o.csv}, {"--jsonl", o.jsonl}, {"--plot", o.plot}};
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
        throw UsageError(outputs[a].first + " and " + outputs[b].first + " name the same file (" +
                         outputs[b].second + ")");
    }
  }
  return o;
}

}  // namespace logger
