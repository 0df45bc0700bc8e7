// Parsing of input sources and their files.
#include "sim/inputs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/stat.h>

#include "sim/error.h"

namespace sim {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool parse_double(const std::string& text, double& out) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return errno == 0 && end == t.c_str() + t.size() && std::isfinite(out);
}

std::vector<double> numbers(const std::string& label, const std::string& kind, const std::string& args, size_t count, const char* names) {
  std::vector<double> values;
  size_t pos = 0;
  for (;;) {
    const size_t comma = args.find(',', pos);
    const std::string field = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    double v;
    if (!parse_double(field, v))
      throw UsageError(label + " " + kind + ": '" + field + "' is not a number (expected " + kind + ":" + names + ")");
    values.push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (values.size() != count)
    throw UsageError(label + " " + kind + ": expected " + std::to_string(count) + " values " + kind + ":" + names +
                     ", got " + std::to_string(values.size()));
  return values;
}

std::ifstream open_input(const std::string& label, const std::string& kind, const std::string& path) {
  if (path.empty()) throw UsageError(label + " " + kind + ": no file named");
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw UsageError(label + " " + kind + ":" + path + ": cannot read: is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(label + " " + kind + ":" + path + ": cannot read: " + std::strerror(errno));
  return in;
}

// Lines of a file that carry data: blank lines and lines starting with '#' are skipped.
template <typename F>
void for_each_data_line(std::ifstream& in, F&& f) {
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    f(t, number);
  }
}

std::unique_ptr<board::AdcSource> csv_source(const std::string& label, const std::string& path) {
  std::ifstream in = open_input(label, "csv", path);
  std::vector<board::PiecewiseVoltage::Point> points;
  bool first = true;
  for_each_data_line(in, [&](const std::string& t, size_t line) {
    const std::string where = path + ":" + std::to_string(line) + ": ";
    const size_t comma = t.find(',');
    double seconds, volts;
    const bool ok = comma != std::string::npos && parse_double(t.substr(0, comma), seconds) &&
                    parse_double(t.substr(comma + 1), volts);
    if (!ok) {
      // A header line such as "seconds,volts" is allowed as the first line.
      if (first && points.empty() && t.find_first_of("0123456789") == std::string::npos) {
        first = false;
        return;
      }
      throw UsageError(where + "expected 'seconds,volts', got '" + t + "'");
    }
    first = false;
    if (seconds < 0) throw UsageError(where + "time " + trim(t.substr(0, comma)) + " is negative");
    if (!points.empty() && seconds < points.back().seconds)
      throw UsageError(where + "time " + trim(t.substr(0, comma)) + " is earlier than the line before");
    points.push_back({seconds, volts});
  });
  if (points.empty()) throw UsageError(path + ": no 'seconds,volts' lines");
  return std::make_unique<board::PiecewiseVoltage>(std::move(points));
}

std::unique_ptr<board::AdcSource> counts_source(const std::string& label, const std::string& path) {
  std::ifstream in = open_input(label, "counts", path);
  std::vector<uint16_t> counts;
  for_each_data_line(in, [&](const std::string& t, size_t line) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || end != t.c_str() + t.size() || v < 0 || v > 1023)
      throw UsageError(path + ":" + std::to_string(line) + ": expected a count 0..1023, got '" + t + "'");
    counts.push_back(static_cast<uint16_t>(v));
  });
  if (counts.empty()) throw UsageError(path + ": no counts");
  return std::make_unique<board::CountSequence>(std::move(counts));
}

}  // namespace

double DemoVoltage::volts_at(uint64_t t_ns) const {
  const double t = static_cast<double>(t_ns) / 1e9;
  if (t < 0.6) return 0.0;  // the zero calibration sees a grounded input
  const double s = t - 0.6;
  const double two_pi = 6.283185307179586;
  return 1.6 + 1.0 * std::sin(two_pi * 0.3 * s) + 0.3 * std::sin(two_pi * 1.1 * s);
}

std::unique_ptr<board::AdcSource> make_input(const std::string& source, const std::string& label,
                                             const std::string& dir) {
  if (source == "demo") return std::make_unique<DemoVoltage>();
  const size_t colon = source.find(':');
  if (colon == std::string::npos)
    throw UsageError(label + " '" + source +
                     "': expected const:V, sine:MEAN,AMPL,HZ, square:LOW,HIGH,HZ, ramp:FROM,TO,SECONDS, csv:FILE, "
                     "counts:FILE or demo");
  const std::string kind = source.substr(0, colon);
  const std::string args = source.substr(colon + 1);
  if (kind == "const") return std::make_unique<board::ConstantVoltage>(numbers(label, kind, args, 1, "V")[0]);
  if (kind == "sine") {
    const auto v = numbers(label, kind, args, 3, "MEAN,AMPL,HZ");
    if (v[2] < 0) throw UsageError(label + " sine: frequency " + trim(args.substr(args.rfind(',') + 1)) + " is negative");
    return std::make_unique<board::SineVoltage>(v[0], v[1], v[2]);
  }
  if (kind == "square") {
    const auto v = numbers(label, kind, args, 3, "LOW,HIGH,HZ");
    if (v[2] <= 0) throw UsageError(label + " square: frequency must be above 0");
    return std::make_unique<board::SquareVoltage>(v[0], v[1], v[2]);
  }
  if (kind == "ramp") {
    const auto v = numbers(label, kind, args, 3, "FROM,TO,SECONDS");
    if (v[2] < 0) throw UsageError(label + " ramp: duration must not be negative");
    return std::make_unique<board::RampVoltage>(v[0], v[1], v[2]);
  }
  // A relative file name is taken from `dir` (a scenario's folder), not the current one.
  const auto file = [&] { return dir.empty() || args.empty() || args[0] == '/' ? args : dir + "/" + args; };
  if (kind == "csv") return csv_source(label, file());
  if (kind == "counts") return counts_source(label, file());
  throw UsageError(label + " '" + source + "': unknown source '" + kind +
                   "' (const, sine, square, ramp, csv, counts or demo)");
}

}  // namespace sim
