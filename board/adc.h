// The ADC of the simulated board and the signals that can be wired to its inputs.
//
// The converter has 12 bits over 0..3.3 V: code = round(volts / 3.3 * 4095), clamped to
// 0..4095, unless the converter is given errors of its own (adc_errors.h). A conversion takes
// 2 us and samples its input at the instant it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "board/adc_errors.h"

namespace board {

class Clock;

constexpr double kAdcFullScaleVolts = 3.3;
constexpr uint64_t kAdcConversionNs = 2000;
constexpr int kAdcInputs = 5;  // inputs 0..4 on GPIO26..GPIO30

// 12-bit result for a pin voltage, as the converter produces it.
uint16_t adc_code_for_volts(double volts);

// What drives one ADC input.
class AdcSource {
 public:
  virtual ~AdcSource() = default;
  // The 12-bit result of a conversion starting at `t_ns`.
  virtual uint16_t convert(uint64_t t_ns) = 0;
};

// A pin voltage as a function of virtual time.
class VoltageSource : public AdcSource {
 public:
  uint16_t convert(uint64_t t_ns) override { return adc_code_for_volts(volts_at(t_ns)); }
  virtual double volts_at(uint64_t t_ns) const = 0;
};

class ConstantVoltage : public VoltageSource {
 public:
  explicit ConstantVoltage(double volts) : volts_(volts) {}
  double volts_at(uint64_t) const override { return volts_; }

 private:
  double volts_;
};

class SineVoltage : public VoltageSource {
 public:
  SineVoltage(double mean, double amplitude, double hz) : mean_(mean), amplitude_(amplitude), hz_(hz) {}
  double volts_at(uint64_t t_ns) const override;

 private:
  double mean_, amplitude_, hz_;
};

// LOW for the first half of each period, HIGH for the second.
class SquareVoltage : public VoltageSource {
 public:
  SquareVoltage(double low, double high, double hz) : low_(low), high_(high), hz_(hz) {}
  double volts_at(uint64_t t_ns) const override;

 private:
  double low_, high_, hz_;
};

// From FROM at power-up to TO after SECONDS, then held.
class RampVoltage : public VoltageSource {
 public:
  RampVoltage(double from, double to, double seconds) : from_(from), to_(to), seconds_(seconds) {}
  double volts_at(uint64_t t_ns) const override;

 private:
  double from_, to_, seconds_;
};

// Linear between given (seconds, volts) points in ascending time, held before the first and
// after the last.
class PiecewiseVoltage : public VoltageSource {
 public:
  struct Point {
    double seconds;
    double volts;
  };
  explicit PiecewiseVoltage(std::vector<Point> points) : points_(std::move(points)) {}
  double volts_at(uint64_t t_ns) const override;

 private:
  std::vector<Point> points_;
};

// Hands out given 10-bit results, one per conversion, in order; the last one repeats.
// (The 12-bit code is the count shifted left by 2, so reading it back at 10 bits gives the
// count exactly.)
class CountSequence : public AdcSource {
 public:
  explicit CountSequence(std::vector<uint16_t> counts) : counts_(std::move(counts)) {}
  uint16_t convert(uint64_t t_ns) override;
  size_t conversions() const { return next_; }

 private:
  std::vector<uint16_t> counts_;
  size_t next_ = 0;
};

class Adc {
 public:
  explicit Adc(Clock& clock) : clock_(clock) {}
  // Wire a source to an input (not owned); an input with no source reads 0 V.
  void connect(int input, AdcSource* source);
  // One busy-waited conversion: takes kAdcConversionNs of virtual time.
  uint16_t convert(int input);
  uint64_t conversions() const { return conversions_; }
  // The converter's own errors, on every input; none until set.
  AdcErrors& errors() { return errors_; }

 private:
  Clock& clock_;
  AdcErrors errors_;
  AdcSource* sources_[kAdcInputs] = {};
  uint64_t conversions_ = 0;
};

}  // namespace board
