// Parsing of input sources and their files.
#include "sim/inputs.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <vector>

#include "sim/error.h"
#include "sim/input_file.h"
#include "sim/text.h"

namespace sim {

namespace {

// Text of nothing but white space gives an empty string. For " 12 \r" the first kept index is 1
// and the last is 2, so two characters remain: "12".
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole trimmed text must be one finite number: "1.5V" fails because strtod stops at the V,
// and "inf" or "nan", which strtod accepts, fail the last test. `out` may have been written even
// when the result is false.
bool parse_double(const std::string& text, double& out) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return errno == 0 && end == t.c_str() + t.size() && std::isfinite(out);
}

// Splits `args` at its commas and parses each field. An empty field is refused as not a number, so
// "const:" and "sine:1,,2" both throw. The result has exactly `count` values, which is why callers
// index it without checking.
std::vector<double> numbers(const std::string& label, const std::string& kind, const std::string& args, size_t count, const char* names) {
  std::vector<double> values;
  size_t pos = 0;
  for (;;) {
    const size_t comma = args.find(',', pos);
    const std::string field = args.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    double v;
    if (!parse_double(field, v))
      throw UsageError(label + " " + kind + ": '" + excerpt(field) + "' is not a number (expected " + kind + ":" + names + ")");
    values.push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (values.size() != count)
    throw UsageError(label + " " + kind + ": expected " + std::to_string(count) + " values " + kind + ":" + names +
                     ", got " + std::to_string(values.size()));
  return values;
}

// Lines of a file that carry data: blank lines and lines starting with '#' are skipped; a
// byte-order mark at the start is not part of the first line.
template <typename F>
void for_each_data_line(std::string_view text, F&& f) {
  text = without_byte_order_mark(text);
  size_t number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    // Without a final LF the rest of the text is the last line; removing all of it ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank and comment lines are skipped, so the number passed to `f` matches the
    // line in the file.
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    f(t, number);
  }
}

// A voltage outside what the converter takes: it reads its end value, and a real pin driven
// beyond its supply or below ground can be damaged. Said once.
class RangeWarning : public board::VoltageSource {
 public:
  RangeWarning(std::unique_ptr<board::VoltageSource> inner, std::string source, InputWarning warn)
      : inner_(std::move(inner)), source_(std::move(source)), warn_(std::move(warn)) {}
  double volts_at(uint64_t t_ns) const override {
    const double v = inner_->volts_at(t_ns);
    // Both end values are accepted without a warning. The flag is set before the message is built,
    // so later readings outside the range skip this block.
    if (!warned_ && (v < 0.0 || v > board::kAdcFullScaleVolts)) {
      warned_ = true;
      char text[256];
      std::snprintf(text, sizeof(text),
                    "%s: %.3f V at %.3f s is outside the 0..3.3 V the converter reads; it reads %s "
                    "(on the real board a pin driven beyond its 3.3 V supply or below ground can be damaged)",
                    source_.c_str(), v, static_cast<double>(t_ns) / 1e9, v < 0.0 ? "0 V" : "3.3 V");
      if (warn_) warn_(text);
    }
    // The voltage goes on unchanged, outside the range or not; this class only adds the message.
    return v;
  }

 private:
  std::unique_ptr<board::VoltageSource> inner_;
  std::string source_;
  InputWarning warn_;
  // Mutable because volts_at() is const and still has to remember that it has warned.
  mutable bool warned_ = false;
};

std::string read_input(const std::string& label, const std::string& kind, const std::string& path, const char* holds) {
  // Catches "csv:" or "counts:" with nothing after the colon before an open is tried on an empty
  // path.
  if (path.empty()) throw UsageError(label + " " + kind + ": no file named");
  return read_input_file(path, label + " " + kind + ":" + path, {kInputMaxBytes, kInputMaxLineBytes, holds});
}

}  // namespace

// Builds the points in file order, with times that start at 0 or later and never go back; two
// lines with the same time are accepted. The first bad line throws with its number, so no partial
// source is returned.
std::unique_ptr<board::VoltageSource> csv_input(std::string_view text, const std::string& name) {
  std::vector<board::PiecewiseVoltage::Point> points;
  bool first = true;
  for_each_data_line(text, [&](const std::string& t, size_t line) {
    const std::string where = name + ":" + std::to_string(line) + ": ";
    const size_t comma = t.find(',');
    double seconds, volts;
    // The split is at the first comma, so "1,2,3" fails: "2,3" is not one number. The && order
    // also means `seconds` and `volts` are read below only after both were parsed.
    const bool ok = comma != std::string::npos && parse_double(t.substr(0, comma), seconds) &&
                    parse_double(t.substr(comma + 1), volts);
    if (!ok) {
      // A header line such as "seconds,volts" is allowed as the first line.
      if (first && points.empty() && t.find_first_of("0123456789") == std::string::npos) {
        // Uses up the one header allowed, so a second line without digits is an error. Comments
        // and blank lines above the header do not count, since they never reach this function.
        first = false;
        return;
      }
      throw UsageError(where + "expected 'seconds,volts', got '" + excerpt(t) + "'");
    }
    first = false;
    if (seconds < 0) throw UsageError(where + "time " + excerpt(trim(t.substr(0, comma))) + " is negative");
    if (!points.empty() && seconds < points.back().seconds)
      throw UsageError(where + "time " + excerpt(trim(t.substr(0, comma))) + " is earlier than the line before");
    points.push_back({seconds, volts});
  });
  // Reached with no points by an empty file, one of comments only, or a lone header.
  if (points.empty()) throw UsageError(name + ": no 'seconds,volts' lines");
  return std::make_unique<board::PiecewiseVoltage>(std::move(points));
}

// Takes one whole decimal count a line. "5.0" is refused because strtol stops at the point, and
// "1024" because it is over the range.
std::unique_ptr<board::AdcSource> counts_input(std::string_view text, const std::string& name) {
  std::vector<uint16_t> counts;
  for_each_data_line(text, [&](const std::string& t, size_t line) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || end != t.c_str() + t.size() || v < 0 || v > 1023)
      throw UsageError(name + ":" + std::to_string(line) + ": expected a count 0..1023, got '" + excerpt(t) + "'");
    // The range test above makes this narrowing lossless.
    counts.push_back(static_cast<uint16_t>(v));
  });
  if (counts.empty()) throw UsageError(name + ": no counts");
  return std::make_unique<board::CountSequence>(std::move(counts));
}

std::string input_file_of(const std::string& source) {
  // rfind() with position 0 can match only at the start, so this is a prefix test: "csv:a.txt"
  // gives "a.txt", and "sine:1,1,1" falls through to the empty string.
  for (const char* kind : {"csv:", "counts:"})
    if (source.rfind(kind, 0) == 0) return source.substr(std::strlen(kind));
  return "";
}

std::string input_path_in(const std::string& dir, const std::string& file) {
  // The whole || chain is the condition. "runs" and "a.csv" give "runs/a.csv", while "/tmp/a.csv"
  // stays as it is. An empty name stays empty, so read_input() can still report that no file was
  // named.
  return dir.empty() || file.empty() || file[0] == '/' ? file : dir + "/" + file;
}

void warn_on_standard_error(const std::string& message) {
  // A process runs once: a scenario that sets such an input again is not warned again.
  static bool said = false;
  // The flag is shared by every caller, so the first message silences later ones even if they
  // concern another input.
  if (said) return;
  said = true;
  std::fprintf(stderr, "voltmon-sim: warning: %s\n", message.c_str());
}

void tell_power_up(board::AdcSource* source, uint64_t now_ns) {
  // The cast gives null for a source that is not a PowerFollower, and for a null source, so both
  // are passed over.
  if (auto* follower = dynamic_cast<PowerFollower*>(source)) follower->powered_up(now_ns);
}

double DemoVoltage::volts_at(uint64_t t_ns) const {
  // Every zero calibration sees a grounded input.
  if (t_ns >= powered_up_ns_ && t_ns - powered_up_ns_ < kGroundedNs) return 0.0;
  // Shifts the waveform so that both sines are zero at 0.6 s, where the result is 1.6 V.
  const double s = static_cast<double>(t_ns) / 1e9 - 0.6;
  const double two_pi = 6.283185307179586;
  // The amplitudes add up to 1.3, so the result stays within 0.3 to 2.9 V.
  return 1.6 + 1.0 * std::sin(two_pi * 0.3 * s) + 0.3 * std::sin(two_pi * 1.1 * s);
}

std::unique_ptr<board::AdcSource> make_input(const std::string& source, const std::string& label,
                                             const std::string& dir, const InputWarning& warn) {
  // Wraps a voltage source in the range check. Counts do not pass through here: they are not
  // voltages, and counts_input() has already checked their range.
  const auto watched = [&](std::unique_ptr<board::VoltageSource> inner) -> std::unique_ptr<board::AdcSource> {
    return std::make_unique<RangeWarning>(std::move(inner), label + " " + excerpt(source), warn);
  };
  // Returned without the wrapper: tell_power_up() looks for a PowerFollower, and a RangeWarning is
  // not one, so it would hide the source inside.
  if (source == "demo") return std::make_unique<DemoVoltage>();
  // Only the first colon separates, so a file name may contain others: "csv:a:b" has the kind
  // "csv" and the file "a:b".
  const size_t colon = source.find(':');
  if (colon == std::string::npos)
    throw UsageError(label + " '" + excerpt(source) +
                     "': expected const:V, sine:MEAN,AMPL,HZ, square:LOW,HIGH,HZ, ramp:FROM,TO,SECONDS, csv:FILE, "
                     "counts:FILE or demo");
  const std::string kind = source.substr(0, colon);
  const std::string args = source.substr(colon + 1);
  if (kind == "const") return watched(std::make_unique<board::ConstantVoltage>(numbers(label, kind, args, 1, "V")[0]));
  if (kind == "sine") {
    const auto v = numbers(label, kind, args, 3, "MEAN,AMPL,HZ");
    // Zero is accepted here. The message quotes the text after the last comma, which is the
    // frequency as the user typed it.
    if (v[2] < 0)
      throw UsageError(label + " sine: frequency " + excerpt(trim(args.substr(args.rfind(',') + 1))) + " is negative");
    return watched(std::make_unique<board::SineVoltage>(v[0], v[1], v[2]));
  }
  if (kind == "square") {
    const auto v = numbers(label, kind, args, 3, "LOW,HIGH,HZ");
    // Unlike for the sine, a frequency of zero is refused too.
    if (v[2] <= 0) throw UsageError(label + " square: frequency must be above 0");
    return watched(std::make_unique<board::SquareVoltage>(v[0], v[1], v[2]));
  }
  if (kind == "ramp") {
    const auto v = numbers(label, kind, args, 3, "FROM,TO,SECONDS");
    if (v[2] < 0) throw UsageError(label + " ramp: duration must not be negative");
    return watched(std::make_unique<board::RampVoltage>(v[0], v[1], v[2]));
  }
  // A relative file name is taken from `dir` (a scenario's folder), not the current one.
  const std::string file = input_path_in(dir, args);
  // The file is read and parsed here, so its errors surface when the input is made and not during
  // the run. They name the path after `dir` was put in front.
  if (kind == "csv")
    return watched(csv_input(read_input(label, kind, file, "seconds,volts lines"), label + " csv:" + file));
  if (kind == "counts") return counts_input(read_input(label, kind, file, "counts one a line"), label + " counts:" + file);
  throw UsageError(label + " '" + excerpt(source) + "': unknown source '" + excerpt(kind) +
                   "' (const, sine, square, ramp, csv, counts or demo)");
}

}  // namespace sim
