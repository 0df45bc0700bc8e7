// ADC conversion and the input signal shapes.
#include "board/adc.h"

#include <cmath>

#include "board/clock.h"

namespace board {

namespace {
// Answers an ADC conversion with a 12-bit code. Adc::convert reads the clock, asks the connected
// source for its code at that instant, passes it through the errors when they are active and then
// moves time on. Voltage shapes depend on time alone and end in adc_code_for_volts, while
// CountSequence steps on with each conversion.
constexpr double kTwoPi = 6.283185307179586;
double seconds_of(uint64_t t_ns) { return static_cast<double>(t_ns) / 1e9; }
}  // namespace

uint16_t adc_code_for_volts(double volts) {
  if (!(volts > 0.0)) return 0;  // also NaN
  // 1.65 V gives 2047.5, which rounds away from zero to 2048.
  const double code = std::round(volts / kAdcFullScaleVolts * 4095.0);
  return code >= 4095.0 ? 4095 : static_cast<uint16_t>(code);
}

double SineVoltage::volts_at(uint64_t t_ns) const {
  return mean_ + amplitude_ * std::sin(kTwoPi * hz_ * seconds_of(t_ns));
}

double SquareVoltage::volts_at(uint64_t t_ns) const {
  if (hz_ <= 0.0) return low_;
  const double phase = seconds_of(t_ns) * hz_;
  return phase - std::floor(phase) < 0.5 ? low_ : high_;
}

double RampVoltage::volts_at(uint64_t t_ns) const {
  const double t = seconds_of(t_ns);
  if (seconds_ <= 0.0 || t >= seconds_) return to_;
  return from_ + (to_ - from_) * (t / seconds_);
}

double PiecewiseVoltage::volts_at(uint64_t t_ns) const {
  if (points_.empty()) return 0.0;
  const double t = seconds_of(t_ns);
  if (t <= points_.front().seconds) return points_.front().volts;
  for (size_t i = 1; i < points_.size(); ++i) {
    const Point& a = points_[i - 1];
    const Point& b = points_[i];
    // Earlier passes have ruled out t before a, so a and b enclose t.
    if (t < b.seconds) {
      const double span = b.seconds - a.seconds;
      return span <= 0.0 ? b.volts : a.volts + (b.volts - a.volts) * ((t - a.seconds) / span);
    }
  }
  return points_.back().volts;
}

uint16_t CountSequence::convert(uint64_t) {
  if (counts_.empty()) return 0;
  // next_ keeps counting past the end, because conversions() reports it.
  const uint16_t count = counts_[next_ < counts_.size() ? next_ : counts_.size() - 1];
  ++next_;
  return static_cast<uint16_t>((count > 1023 ? 1023 : count) << 2);
}

void Adc::connect(int input, AdcSource* source) {
  if (input >= 0 && input < kAdcInputs) sources_[input] = source;
}

uint16_t Adc::convert(int input) {
  const uint64_t start = clock_.now_ns();
  AdcSource* source = (input >= 0 && input < kAdcInputs) ? sources_[input] : nullptr;
  const uint16_t ideal = source ? source->convert(start) : 0;
  const uint16_t code = errors_.active() ? errors_.apply(ideal) : ideal;
  ++conversions_;
  // Advancing may throw Stop, so the conversion is counted before it.
  clock_.advance(kAdcConversionNs);
  return code;
}

}  // namespace board
