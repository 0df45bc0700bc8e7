// The converter's error model on its own: the portable normal generator, the transfer line,
// the wide and narrow codes, and the DNL list as a user writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "board/adc_errors.h"
#include "board/board.h"

namespace {

using board::AdcErrors;
using board::AdcErrorSettings;

TEST(PortableLog, AgreesWithTheCLibraryToTheLastBitOrTwo) {
  std::vector<double> points = {1.0, 0.5, 0.25, 0.70710678118654752, 0.7071067811865475, 1.4142135623730951,
                                0.999999999999, 1.000000000001, 1e-300, 4.9e-324, 3.0, 1e10};
  for (double s = 1e-30; s < 1.0; s *= 1.37) points.push_back(s);
  for (int i = 1; i < 1000; ++i) points.push_back(i / 1000.0);
  for (const double s : points) {
    const double expected = std::log(s);
    const double got = board::portable_log(s);
    EXPECT_NEAR(got, expected, 4e-16 * std::fabs(expected) + 1e-300) << "ln " << s;
  }
  EXPECT_EQ(board::portable_log(1.0), 0.0);
}

TEST(StandardNormal, HasTheMomentsAndTailsOfAGaussian) {
  board::StandardNormal normal(12345);
  const int n = 400000;
  double sum = 0, sum2 = 0, sum4 = 0, pair_product = 0;
  int beyond[4] = {};
  double previous = 0;
  for (int i = 0; i < n; ++i) {
    const double x = normal.next();
    sum += x;
    sum2 += x * x;
    sum4 += x * x * x * x;
    if (i % 2 == 1) pair_product += previous * x;  // the two of a pair are independent
    previous = x;
    for (int k = 1; k <= 3; ++k) beyond[k] += std::fabs(x) > k;
  }
  const double mean = sum / n;
  const double variance = sum2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 4.0 / std::sqrt(n));
  EXPECT_NEAR(variance, 1.0, 4.0 * std::sqrt(2.0 / n));
  EXPECT_NEAR(sum4 / n, 3.0, 4.0 * std::sqrt(96.0 / n));       // kurtosis of a Gaussian
  EXPECT_NEAR(pair_product / (n / 2), 0.0, 4.0 / std::sqrt(n / 2));
  const double tail[4] = {0, 0.31731050786, 0.04550026390, 0.00269979606};  // P(|x| > k)
  for (int k = 1; k <= 3; ++k) {
    const double p = tail[k];
    EXPECT_NEAR(beyond[k] / double(n), p, 4.0 * std::sqrt(p * (1 - p) / n)) << "beyond " << k << " sigma";
  }
}

TEST(StandardNormal, TheSeedFixesTheSequence) {
  board::StandardNormal a(7), b(7), c(8);
  std::vector<double> first;
  bool differs_from_other_seed = false;
  for (int i = 0; i < 1000; ++i) {
    const double x = a.next();
    first.push_back(x);
    EXPECT_EQ(x, b.next()) << "draw " << i;
    differs_from_other_seed |= x != c.next();
  }
  EXPECT_TRUE(differs_from_other_seed);
  a.seed(7);  // a fresh start, the kept second of a pair forgotten
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next(), first[static_cast<size_t>(i)]) << "draw " << i;
}

AdcErrorSettings settings(double offset, double gain, double noise = 0, std::vector<board::AdcDnlCode> dnl = {}) {
  AdcErrorSettings s;
  s.offset_counts = offset;
  s.gain_percent = gain;
  s.noise_rms_counts = noise;
  s.dnl = std::move(dnl);
  return s;
}

TEST(AdcTransfer, IdealSettingsPassEveryCodeThrough) {
  AdcErrors errors;
  errors.set(settings(0, 0));
  EXPECT_FALSE(errors.active());
  // Even asked directly, the ideal transfer changes no code.
  for (int code = 0; code <= 4095; ++code) ASSERT_EQ(errors.apply(static_cast<uint16_t>(code)), code);
}

TEST(AdcTransfer, OffsetAndGainMoveAndTiltTheLineThenRoundAndClamp) {
  const struct {
    double offset, gain;
    uint16_t ideal, expected;
  } cases[] = {
      {5, 0, 100, 105},       {-5, 0, 100, 95},      {2.5, 0, 100, 103},  // a level half-way rounds up
      {2.49, 0, 100, 102},    {-2.5, 0, 100, 98},    {0, 1, 2000, 2020},  {0, -1, 2000, 1980},
      {0, 0.5, 1001, 1006},   {0, 0.5, 999, 1004},   {10, 2, 1000, 1030}, {-20, 0, 10, 0},  // below 0
      {0, 2, 4095, 4095},     {30, 0, 4090, 4095},   {-0.5, 0, 0, 0},      {0.5, 0, 4095, 4095},
      {-4095, 0, 4095, 0},    {0, 50, 2730, 4095},   {0, -50, 4095, 2048},
  };
  for (const auto& c : cases) {
    AdcErrors errors;
    errors.set(settings(c.offset, c.gain));
    EXPECT_TRUE(errors.active());
    EXPECT_EQ(errors.apply(c.ideal), c.expected) << "offset " << c.offset << " gain " << c.gain << "% code "
                                                 << c.ideal;
  }
}

TEST(AdcTransfer, TheGainTiltsTheIdealResultAndTheOffsetIsAddedAfter) {
  // Offsets and gains large enough that the other order (offset first, then the gain) would
  // give another code: the second value of each row.
  const struct {
    double offset, gain;
    uint16_t ideal, expected, other_order;
  } cases[] = {
      {100, 10, 1000, 1200, 1210},    // 1000 * 1.1 + 100 against (1000 + 100) * 1.1
      {-50, -20, 2000, 1550, 1560},   // 2000 * 0.8 - 50 against (2000 - 50) * 0.8
      {400, 50, 2000, 3400, 3600},
      {-1000, 25, 3000, 2750, 2500},
  };
  for (const auto& c : cases) {
    AdcErrors errors;
    errors.set(settings(c.offset, c.gain));
    const uint16_t got = errors.apply(c.ideal);
    EXPECT_EQ(got, c.expected) << "offset " << c.offset << " gain " << c.gain << "% code " << c.ideal
                               << (got == c.other_order ? ": the offset was applied before the gain" : "");
  }
}

// Sweeps the input in steps of 1/1000 of a code and measures how wide every code comes out.
std::map<int, double> measured_widths(const AdcErrors& errors, double from, double to) {
  std::map<int, double> widths;
  const int steps_per_code = 1000;
  for (long i = std::lround(from * steps_per_code); i < std::lround(to * steps_per_code); ++i)
    widths[errors.quantise((i + 0.5) / steps_per_code)] += 1.0 / steps_per_code;
  return widths;
}

TEST(AdcTransfer, WideAndNarrowCodesHaveTheirWidthTakenFromTheirNeighbours) {
  AdcErrors errors;
  errors.set(settings(0, 0, 0, {{2048, 3.5}, {1000, 0}, {3000, 0.4}, {500, 1.6}}));
  const struct {
    int code;
    double width;
  } expected[] = {
      {2045, 1.0},  {2046, 0.75}, {2047, 0.0}, {2048, 3.5}, {2049, 0.0}, {2050, 0.75}, {2051, 1.0},  // wide
      {998, 1.0},   {999, 1.5},   {1000, 0.0}, {1001, 1.5}, {1002, 1.0},                             // missing
      {2999, 1.3},  {3000, 0.4},  {3001, 1.3},                                                       // narrow
      {499, 0.7},   {500, 1.6},   {501, 0.7},
  };
  std::map<int, double> widths = measured_widths(errors, 490.5, 3010.5);
  for (const auto& e : expected) EXPECT_NEAR(widths[e.code], e.width, 1.5e-3) << "code " << e.code;
  // Every other code keeps one step, and the codes together still cover the whole sweep.
  double total = 0;
  for (const auto& [code, width] : widths) {
    total += width;
    const bool listed = std::any_of(std::begin(expected), std::end(expected), [&](const auto& e) { return e.code == code; });
    if (!listed) {
      EXPECT_NEAR(width, 1.0, 1.5e-3) << "code " << code;
    }
  }
  EXPECT_NEAR(total, 3010.5 - 490.5, 1e-6);
  // The wide code sits on its ideal centre.
  EXPECT_EQ(errors.quantise(2046.25), 2048);
  EXPECT_EQ(errors.quantise(2046.2499), 2046);
  EXPECT_EQ(errors.quantise(2049.7499), 2048);
  EXPECT_EQ(errors.quantise(2049.75), 2050);
}

TEST(AdcTransfer, NoiseScattersResultsByItsRmsAndOnlyWhileAsked) {
  AdcErrors errors(99);
  errors.set(settings(0, 0, 20.0));
  const int n = 50000;
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; ++i) {
    const double d = errors.apply(2000) - 2000.0;
    sum += d;
    sum2 += d * d;
  }
  // Rounding to whole codes adds 1/12 of a step squared.
  EXPECT_NEAR(sum / n, 0.0, 4.0 * 20.0 / std::sqrt(n));
  EXPECT_NEAR(std::sqrt(sum2 / n), std::sqrt(400.0 + 1.0 / 12.0), 4.0 * 20.0 / std::sqrt(2.0 * n));

  // New settings take effect at once and the noise goes on where it was: the second half of
  // a run whose offset changed midway is the second half of the unchanged run, moved.
  AdcErrors steady(5), changed(5);
  steady.set(settings(0, 0, 8.0));
  changed.set(settings(0, 0, 8.0));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(steady.apply(1500), changed.apply(1500));
  changed.set(settings(300, 0, 8.0));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(steady.apply(1500) + 300, changed.apply(1500)) << "after " << i;
  // With the noise off, nothing is drawn: turning it back on continues the sequence.
  AdcErrors paused(5), reference(5);
  paused.set(settings(0, 0, 8.0));
  reference.set(settings(0, 0, 8.0));
  paused.apply(1500);
  reference.apply(1500);
  paused.set(settings(1, 0, 0.0));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(paused.apply(1500), 1501);
  paused.set(settings(0, 0, 8.0));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(paused.apply(1500), reference.apply(1500));
}

TEST(AdcTransfer, TheBoardsConverterAppliesItsErrorsBeforeTheReadSeesTheResult) {
  board::Board hw;
  board::ConstantVoltage half(1.65);  // code 2048
  hw.adc().connect(0, &half);
  EXPECT_EQ(hw.adc().convert(0), 2048);
  EXPECT_EQ(hw.adc().convert(1), 0);
  hw.adc().errors().set(settings(-8, 1));
  EXPECT_EQ(hw.adc().convert(0), 2060);  // 2048 * 1.01 - 8 = 2060.48
  EXPECT_EQ(hw.adc().convert(1), 0);     // a grounded input, offset below 0: clamped
  hw.adc().errors().set(settings(0, 0));
  EXPECT_EQ(hw.adc().convert(0), 2048);
}

TEST(AdcDnlList, ReadsCodeWidthPairsAndNamesTheFaultyEntry) {
  std::vector<board::AdcDnlCode> dnl;
  EXPECT_EQ(board::parse_dnl_list("2048:3.5,1000:0,3000:0.4", dnl), "");
  ASSERT_EQ(dnl.size(), 3u);
  EXPECT_EQ(dnl[0].code, 2048);
  EXPECT_EQ(dnl[0].width, 3.5);
  EXPECT_EQ(dnl[2].width, 0.4);
  EXPECT_EQ(board::parse_dnl_list("100:3,102:1", dnl), "") << "spans that only touch";
  EXPECT_EQ(board::parse_dnl_list("1:0,4094:64", dnl), "");

  const struct {
    const char* text;
    const char* problem;
  } bad[] = {
      {"", "expected CODE:WIDTH"},
      {"2048", "'2048': expected CODE:WIDTH"},
      {"2048:", "'2048:': expected CODE:WIDTH"},
      {":2", "':2': expected CODE:WIDTH"},
      {"-5:2", "'-5:2': expected CODE:WIDTH"},
      {"20x:2", "'20x:2': expected CODE:WIDTH"},
      {"2048:wide", "'2048:wide': expected CODE:WIDTH"},
      {"2048:nan", "'2048:nan': expected CODE:WIDTH"},
      {"100:1,", "'': expected CODE:WIDTH"},
      {"0:2", "code 0: expected a code 1..4094"},
      {"4095:2", "'4095:2': expected a code 1..4094"},
      {"99999:2", "'99999:2': expected a code 1..4094"},
      {"10:-1", "code 10: width -1 is not 0..64 steps"},
      {"10:65", "code 10: width 65 is not 0..64 steps"},
      {"100:0,101:1", "codes 100 and 101: their spans overlap"},
      {"102:1,100:4", "codes 100 and 102: their spans overlap"},
      {"7:2,7:2", "codes 7 and 7: their spans overlap"},
  };
  for (const auto& c : bad) {
    const std::string problem = board::parse_dnl_list(c.text, dnl);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << "'" << c.text << "' gave: " << problem;
  }
}

}  // namespace
