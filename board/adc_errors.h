// The converter's errors: what turns the ideal 12-bit result into the one a real converter
// gives. Offset and gain error move and tilt the transfer line, Gaussian noise scatters the
// result around it, and chosen codes can be wider or narrower than one step (differential
// non-linearity). All of it acts on the 12-bit result, before the read shifts it to 10 bits.
//
// The noise is reproducible: the same seed gives the same results on every host and on the
// Cortex-M33 build. Uniform bits come from std::mt19937_64, whose sequence the C++ standard
// fixes; normals are drawn from them with Marsaglia's polar method and a logarithm of our own
// made only of +, -, *, / (see StandardNormal), because the C libraries' log, sin, cos and exp
// are not correctly rounded and differ between glibc and newlib. sqrt is correctly rounded
// everywhere, and every build compiles with -ffp-contract=off.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace board {

// The seed a run uses unless it names one: the generator's own default.
constexpr uint64_t kDefaultAdcSeed = std::mt19937_64::default_seed;

// What a user may ask for; beyond these the model no longer describes a converter.
struct AdcLimit {
  double low, high;
  const char* expected;  // what a message says is expected
  // "" if `value` is within the limit, else "expected ...".
  std::string problem(double value) const;
};
constexpr AdcLimit kAdcOffsetLimit{-4095.0, 4095.0, "12-bit counts -4095..4095"};
constexpr AdcLimit kAdcGainLimit{-50.0, 50.0, "per cent -50..50"};
constexpr AdcLimit kAdcNoiseLimit{0.0, 1000.0, "RMS 12-bit counts 0..1000"};
constexpr double kAdcDnlWidthLimit = 64.0;  // steps

// A code whose width differs from one step of the ideal converter. It keeps its ideal centre:
// a wide code (WIDTH > 1) takes over the edges of its neighbours, a narrow one (WIDTH < 1)
// gives the rest of its step to them, half on each side; WIDTH 0 is a missing code.
struct AdcDnlCode {
  uint16_t code;  // 1..4094 (the end codes are open-ended and have no width)
  double width;   // in steps of the ideal converter, 0..kAdcDnlWidthLimit
};

struct AdcErrorSettings {
  double offset_counts = 0.0;     // added to every result, in 12-bit counts
  double gain_percent = 0.0;      // the slope of the transfer line is 1 + gain / 100
  double noise_rms_counts = 0.0;  // standard deviation of the Gaussian noise, in 12-bit counts
  std::vector<AdcDnlCode> dnl;    // at most one entry per code, spans not overlapping

  // The ideal converter: every result passes through unchanged.
  bool ideal() const { return offset_counts == 0.0 && gain_percent == 0.0 && noise_rms_counts == 0.0 && dnl.empty(); }
};

// Reads a DNL list "CODE:WIDTH[,CODE:WIDTH...]" (CODE a whole number, WIDTH a decimal
// number). Returns "" and fills `out`, or says what is wrong with which entry.
std::string parse_dnl_list(const std::string& text, std::vector<AdcDnlCode>& out);

// "" if the DNL entries are valid together: codes 1..4094, widths in range, and no two codes
// whose spans overlap (a narrow code's span includes the neighbours it gives its step to).
std::string dnl_problem(const std::vector<AdcDnlCode>& dnl);

// Standard normal numbers from a seeded std::mt19937_64, the same bits on every platform.
//
// Marsaglia's polar method: two uniforms u, v in (-1, 1) from 53 bits each, rejected unless
// 0 < s = u^2 + v^2 < 1; then u * f and v * f with f = sqrt(-2 ln(s) / s) are two independent
// standard normals (the second is kept for the next call). ln is our own portable_log.
class StandardNormal {
 public:
  explicit StandardNormal(uint64_t seed = kDefaultAdcSeed) : bits_(seed) {}
  void seed(uint64_t seed);
  double next();

 private:
  double uniform_symmetric();  // in [-1, 1), a multiple of 2^-52
  std::mt19937_64 bits_;
  bool have_spare_ = false;
  double spare_ = 0.0;
};

// Natural logarithm of s > 0 from +, -, *, / alone (each correctly rounded, so the result has
// the same bits everywhere): s = m * 2^e with m in [1/sqrt 2, sqrt 2), found by exact
// doublings or halvings; ln m = 2 atanh(t) with t = (m - 1) / (m + 1), |t| < 0.172, summed as
// the odd power series to t^29 (error below 1e-22 relative to the result); ln s = ln m + e ln 2.
double portable_log(double s);

// The converter's transfer from the ideal 12-bit result to the real one. The generator (2.5 KB
// of state) is made when noise is first drawn: an ideal converter costs the board nothing.
class AdcErrors {
 public:
  explicit AdcErrors(uint64_t seed = kDefaultAdcSeed) : seed_(seed) {}

  // New settings from the next conversion on; the noise sequence goes on where it was.
  // The settings must be valid (dnl_problem "").
  void set(const AdcErrorSettings& settings);
  const AdcErrorSettings& settings() const { return settings_; }
  // Starts the noise sequence afresh from `seed`.
  void seed(uint64_t seed);
  bool active() const { return active_; }

  // The 12-bit result for an ideal one: level = ideal * (1 + gain / 100) + offset + noise,
  // then the converter's steps (the DNL codes, elsewhere rounding to the nearest code, a
  // level exactly between two codes giving the upper), clamped to 0..4095. Noise is drawn
  // only while its RMS is above 0.
  uint16_t apply(uint16_t ideal_code);
  // The code the converter's steps give for a level in 12-bit counts (no noise drawn).
  uint16_t quantise(double level) const;

 private:
  AdcErrorSettings settings_;
  bool active_ = false;
  uint64_t seed_;
  std::unique_ptr<StandardNormal> normal_;
};

}  // namespace board
