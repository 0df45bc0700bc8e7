// The converter's errors: transfer line, noise and non-linear codes.
#include "board/adc_errors.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace board {

namespace {

// Bends an ideal 12-bit code into the one an imperfect converter gives. Text entries go through
// parse_dnl_list, which ends in dnl_problem; settings that pass may be handed to AdcErrors::set.
// For each conversion, apply computes a level from gain and offset, adds noise from StandardNormal
// if asked for, and lets quantise pick the code. The noise depends only on the seed and the number
// of draws, so reseeding must also clear the spare normal.
constexpr int kTopCode = 4095;
constexpr double kLn2 = 0.6931471805599453;          // the double nearest ln 2
constexpr double kSqrtHalf = 0.70710678118654752;    // 1/sqrt 2, rounded to double
constexpr double kSqrtTwo = 1.4142135623730951;      // sqrt 2, rounded to double
constexpr double kTwoToMinus52 = 1.0 / 4503599627370496.0;

std::string describe(const char* format, double a, double b = 0.0) {
  char text[160];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

// The stretch of levels an entry claims: a wide code its own span, a narrow code its ideal
// step and those of both neighbours, which take over what it gives away.
void span_of(const AdcDnlCode& entry, double& low, double& high) {
  // Code 100 claims 98.5 to 101.5 both at width 3 and at width 0.5.
  const double half = entry.width >= 1.0 ? entry.width / 2.0 : 1.5;
  low = entry.code - half;
  high = entry.code + half;
}

}  // namespace

std::string AdcLimit::problem(double value) const {
  if (value >= low && value <= high) return "";  // NaN is never within
  return std::string("expected ") + expected;
}

std::string dnl_problem(const std::vector<AdcDnlCode>& dnl) {
  for (const AdcDnlCode& e : dnl) {
    if (e.code < 1 || e.code > kTopCode - 1) return describe("code %.0f: expected a code 1..4094", e.code);
    if (!(e.width >= 0.0 && e.width <= kAdcDnlWidthLimit))
      return describe("code %.0f: width %g is not 0..64 steps", e.code, e.width);
  }
  // Once sorted by code, comparing neighbours is enough, as every span has a positive length. Two
  // entries for one code always overlap, while spans that only touch, such as 100:3 and 103:3,
  // pass.
  std::vector<AdcDnlCode> sorted = dnl;
  std::sort(sorted.begin(), sorted.end(), [](const AdcDnlCode& a, const AdcDnlCode& b) { return a.code < b.code; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    double low_a, high_a, low_b, high_b;
    span_of(sorted[i - 1], low_a, high_a);
    span_of(sorted[i], low_b, high_b);
    if (high_a > low_b)
      return describe("codes %.0f and %.0f: their spans overlap (a narrow code needs ideal neighbours)",
                      sorted[i - 1].code, sorted[i].code);
  }
  return "";
}

// After a failure `out` may still hold entries, so the returned text alone tells whether the list
// is usable.
std::string parse_dnl_list(const std::string& text, std::vector<AdcDnlCode>& out) {
  out.clear();
  if (text.empty()) return "expected CODE:WIDTH[,CODE:WIDTH...]";
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string entry = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t colon = entry.find(':');
    const std::string code_text = entry.substr(0, colon);
    const std::string width_text = colon == std::string::npos ? "" : entry.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    // strtol would accept leading blanks and a sign, so the first character must be a digit. The
    // -1 also keeps code_ok from looking at an `end` that was never set.
    const long code = code_text.empty() || code_text[0] < '0' || code_text[0] > '9'
                          ? -1
                          : std::strtol(code_text.c_str(), &end, 10);
    const bool code_ok = code >= 0 && errno == 0 && end == code_text.c_str() + code_text.size();
    errno = 0;
    const double width = width_text.empty() ? -1.0 : std::strtod(width_text.c_str(), &end);
    // The whole text must be consumed, so "1.5x" fails. A negative width gets through here and is
    // refused by dnl_problem.
    const bool width_ok = !width_text.empty() && errno == 0 && end == width_text.c_str() + width_text.size() &&
                          std::isfinite(width);
    if (colon == std::string::npos || !code_ok || !width_ok)
      return "'" + entry + "': expected CODE:WIDTH (a code 1..4094, a width in steps 0..64)";
    // Checked before the cast to 16 bits, where 65537 would wrap to 1. Code 0 is left to
    // dnl_problem.
    if (code > kTopCode - 1) return "'" + entry + "': expected a code 1..4094";
    out.push_back({static_cast<uint16_t>(code), width});
    // A trailing comma leads to one more, empty entry, which is refused.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return dnl_problem(out);
}

double portable_log(double s) {
  int exponent = 0;
  double m = s;
  // Zero would never leave this loop, hence the precondition s > 0. For s = 0.3, m goes 0.6, 1.2
  // and exponent ends at -2: ln 1.2 - 2 ln 2 is about -1.204.
  while (m < kSqrtHalf) {
    m *= 2.0;
    --exponent;
  }
  while (m >= kSqrtTwo) {
    m /= 2.0;
    ++exponent;
  }
  const double t = (m - 1.0) / (m + 1.0);
  const double t2 = t * t;
  // Smallest terms first, so the sum rounds the same way however long the series is.
  double sum = 0.0;
  // Horner's scheme gives t^2/3 + t^4/5 and so on; the series' leading 1 is added below as the
  // bare t.
  for (int k = 29; k >= 3; k -= 2) sum = (sum + 1.0 / k) * t2;
  const double ln_m = 2.0 * (t + t * sum);
  return ln_m + exponent * kLn2;
}

void StandardNormal::seed(uint64_t seed) {
  bits_.seed(seed);
  have_spare_ = false;
  spare_ = 0.0;
}

double StandardNormal::uniform_symmetric() {
  // The top 53 bits as a multiple of 2^-52 in [0, 2), less 1: exact in double.
  return static_cast<double>(bits_() >> 11) * kTwoToMinus52 - 1.0;
}

double StandardNormal::next() {
  if (have_spare_) {
    have_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = uniform_symmetric();
    v = uniform_symmetric();
    // Points outside the unit circle would spoil the normal distribution, and s = 0 would hang
    // portable_log.
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * portable_log(s) / s);
  spare_ = v * f;
  have_spare_ = true;
  return u * f;
}

void AdcErrors::seed(uint64_t seed) {
  seed_ = seed;
  // Without a generator yet, the stored seed is used when apply makes one.
  if (normal_) normal_->seed(seed);
}

void AdcErrors::set(const AdcErrorSettings& settings) {
  settings_ = settings;
  active_ = !settings.ideal();
}

uint16_t AdcErrors::quantise(double level) const {
  for (const AdcDnlCode& e : settings_.dnl) {
    const double c = e.code;
    if (e.width >= 1.0) {
      // Width 3 at code 100 takes levels from 98.5 up to, but not including, 101.5.
      if (level >= c - e.width / 2.0 && level < c + e.width / 2.0) return e.code;
    } else if (level >= c - 0.5 && level < c + 0.5) {
      // Width 0.5 at code 100 gives 99 from 99.5, 100 from 99.75 and 101 from 100.25 up to 100.5.
      // At width 0 both limits meet at 100, so that code never appears.
      if (level < c - e.width / 2.0) return static_cast<uint16_t>(e.code - 1);
      if (level >= c + e.width / 2.0) return static_cast<uint16_t>(e.code + 1);
      return e.code;
    }
  }
  if (!(level >= 0.0)) return 0;  // also NaN
  const double code = std::floor(level + 0.5);
  return code >= kTopCode ? kTopCode : static_cast<uint16_t>(code);
}

uint16_t AdcErrors::apply(uint16_t ideal_code) {
  // An ideal 2000 with 1 per cent gain and offset 5 gives level 2025: gain turns about code 0, and
  // the offset is not scaled.
  double level = ideal_code * (1.0 + settings_.gain_percent / 100.0) + settings_.offset_counts;
  if (settings_.noise_rms_counts > 0.0) {
    if (!normal_) normal_ = std::make_unique<StandardNormal>(seed_);
    level += settings_.noise_rms_counts * normal_->next();
  }
  return quantise(level);
}

}  // namespace board
