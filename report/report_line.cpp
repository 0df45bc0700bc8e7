// Reading the device's lines back into values.
#include "report/report_line.h"

#include <algorithm>
#include <cstring>

namespace sim {

const char kCalibrationLabel[] = "零点校准值: ";
const char kDisplayFailureText[] = "SSD1306初始化失败";

namespace {

constexpr std::string_view kRawLabel = "原始ADC值: ";
constexpr std::string_view kCalibratedLabel = "  零点校准后ADC值: ";
constexpr std::string_view kFilteredLabel = "  卡尔曼滤波后ADC: ";
constexpr std::string_view kVoltsLabel = "  计算最终电压: ";
constexpr std::string_view kVoltsUnit = "V";
constexpr int kMaxCount = 1023;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes `label` off the front of `text`.
bool take(std::string_view& text, std::string_view label) {
  if (text.substr(0, label.size()) != label) return false;
  text.remove_prefix(label.size());
  return true;
}

// Digits as the device writes a whole number: no sign, no leading zeros, at most 10 digits.
bool take_digits(std::string_view& text, std::string& digits, uint64_t& value) {
  size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  digits.assign(text.data(), n);
  text.remove_prefix(n);
  return true;
}

bool take_count(std::string_view& text, std::string& digits, int& value) {
  uint64_t v = 0;
  if (!take_digits(text, digits, v) || v > kMaxCount) return false;
  value = static_cast<int>(v);
  return true;
}

// A number with exactly `decimals` digits after the point, as the device's float formatting
// writes it. The value is the nearest double to the decimal text: the digits as one whole
// number divided by a power of ten, both exact in a double, so the division rounds once.
bool take_decimal(std::string_view& text, int decimals, std::string& written, double& value) {
  std::string whole;
  uint64_t integer = 0;
  if (!take_digits(text, whole, integer) || text.size() < static_cast<size_t>(decimals) + 1 || text[0] != '.')
    return false;
  uint64_t scale = 1;
  uint64_t fraction = 0;
  for (int i = 1; i <= decimals; ++i) {
    if (!is_digit(text[i])) return false;
    fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    scale *= 10;
  }
  written = whole;
  written.append(text.data(), static_cast<size_t>(decimals) + 1);
  text.remove_prefix(static_cast<size_t>(decimals) + 1);
  value = static_cast<double>(integer * scale + fraction) / static_cast<double>(scale);
  return true;
}

bool parse_report(std::string_view text, Report& r) {
  return take(text, kRawLabel) && take_count(text, r.raw_text, r.raw) && take(text, kCalibratedLabel) &&
         take_count(text, r.calibrated_text, r.calibrated) && r.calibrated <= r.raw &&
         take(text, kFilteredLabel) && take_decimal(text, 2, r.filtered_text, r.filtered) &&
         take(text, kVoltsLabel) && take_decimal(text, 4, r.volts_text, r.volts) && take(text, kVoltsUnit) &&
         text.empty();
}

}  // namespace

Line parse_line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  Line line;
  if (text.substr(0, kRawLabel.size()) == kRawLabel) {
    if (parse_report(text, line.report)) line.kind = LineKind::report;
    else line.report = Report{};
  } else if (take(text, kCalibrationLabel)) {
    if (take_decimal(text, 2, line.calibration_text, line.calibration) && text.empty() &&
        line.calibration <= kMaxCount)
      line.kind = LineKind::calibration;
  } else if (text == kDisplayFailureText) {
    line.kind = LineKind::display_failure;
  }
  if (line.kind != LineKind::calibration) {
    line.calibration = 0;
    line.calibration_text.clear();
  }
  return line;
}

void LineSplitter::feed(const uint8_t* data, size_t length,
                        const std::function<void(std::string_view)>& on_line) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    const size_t room = kMaxLineBytes - line_.size();
    line_.append(p, std::min(room, static_cast<size_t>(stop - p)));
    if (!lf) return;
    std::string_view done = line_;
    if (!done.empty() && done.back() == '\r' && line_.size() < kMaxLineBytes) done.remove_suffix(1);
    if (on_line) on_line(done);
    line_.clear();
    p = lf + 1;
  }
}

void ReportReader::feed(const uint8_t* data, size_t length, const Sink& on_line) {
  splitter_.feed(data, length, [&](std::string_view text) {
    const Line line = text.size() >= LineSplitter::kMaxLineBytes ? Line{} : parse_line(text);
    ++counts_.lines;
    switch (line.kind) {
      case LineKind::report: ++counts_.reports; break;
      case LineKind::calibration: ++counts_.calibrations; break;
      case LineKind::display_failure: ++counts_.display_failures; break;
      case LineKind::unreadable: ++counts_.unreadable; break;
    }
    if (on_line) on_line(line, text);
  });
}

}  // namespace sim
