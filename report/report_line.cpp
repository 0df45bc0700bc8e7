// Reading the device's lines back into values.
#include "report/report_line.h"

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
  if (text.size() < label.size() || std::memcmp(text.data(), label.data(), label.size()) != 0) return false;
  text.remove_prefix(label.size());
  return true;
}

// The number of digits at the front of `text` if they are a whole number as the device writes
// one (no sign, no leading zeros, at most 10 digits), 0 if not; `value` is their value.
size_t whole_number(std::string_view text, uint64_t& value) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < text.size() && n <= 10 && is_digit(text[n])) v = v * 10 + static_cast<uint64_t>(text[n++] - '0');
  if (n == 0 || n > 10 || (n > 1 && text[0] == '0')) return 0;
  value = v;
  return n;
}

// The text as written, into a field (clearing and appending costs about half of assigning).
void set_text(std::string& field, const char* text, size_t length) {
  field.clear();
  field.append(text, length);
}

bool take_count(std::string_view& text, std::string& digits, int& value) {
  uint64_t v = 0;
  const size_t n = whole_number(text, v);
  if (n == 0 || v > kMaxCount) return false;
  value = static_cast<int>(v);
  set_text(digits, text.data(), n);
  text.remove_prefix(n);
  return true;
}

// A number with exactly `decimals` digits after the point, as the device's float formatting
// writes it. The value is the nearest double to the decimal text: the digits as one whole
// number divided by a power of ten, both exact in a double, so the division rounds once.
bool take_decimal(std::string_view& text, int decimals, std::string& written, double& value) {
  uint64_t integer = 0;
  const size_t n = whole_number(text, integer);
  const size_t length = n + 1 + static_cast<size_t>(decimals);
  if (n == 0 || text.size() < length || text[n] != '.') return false;
  uint64_t scale = 1;
  uint64_t fraction = 0;
  for (size_t i = n + 1; i < length; ++i) {
    if (!is_digit(text[i])) return false;
    fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    scale *= 10;
  }
  set_text(written, text.data(), length);
  text.remove_prefix(length);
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

void ReportReader::count(const Line& line) {
  ++counts_.lines;
  switch (line.kind) {
    case LineKind::report: ++counts_.reports; break;
    case LineKind::calibration: ++counts_.calibrations; break;
    case LineKind::display_failure: ++counts_.display_failures; break;
    case LineKind::unreadable: ++counts_.unreadable; break;
  }
}

}  // namespace sim
