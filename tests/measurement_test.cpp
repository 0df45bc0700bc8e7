// The measurement pipeline: zero offset, correction, Kalman filter, volts and ratio, with the
// exact float and double steps the device takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "measurement/measurement.h"
#include "platform/board_link.h"

namespace {

// Every test starts from the power-up state of the pipeline.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ADC_ZERO_OFFSET = 0.0f;
    kalman_x = 0.0f;
    kalman_P = 1.0f;
  }
};

TEST_F(Pipeline, ZeroCorrectionTruncatesAndNeverGoesNegative) {
  ADC_ZERO_OFFSET = 36.5f;
  const int cases[][2] = {{0, 0}, {20, 0}, {36, 0}, {37, 0}, {38, 1}, {100, 63}, {537, 500}, {1023, 986}};
  for (const auto& c : cases) EXPECT_EQ(apply_zero_calibration(c[0]), c[1]) << "raw " << c[0];
  ADC_ZERO_OFFSET = 24.0f;
  EXPECT_EQ(apply_zero_calibration(1023), 999);
  EXPECT_EQ(apply_zero_calibration(25), 1);
  EXPECT_EQ(apply_zero_calibration(24), 0);
}

// From an estimate of 0 a measurement of 1 returns the gain itself (one rounding of K * 1).
float gain_of_next_step() {
  kalman_x = 0.0f;
  return kalman_filter(1.0f);
}

TEST_F(Pipeline, GainsFollowTheFixedVarianceRecursion) {
  const struct {
    int step;
    float gain;
    float variance_after;
  } table[] = {{1, 0.990108788f, 0.00990110356f},  {2, 0.521556377f, 0.00521556335f},
               {3, 0.38330853f, 0.00383308507f},   {4, 0.325831413f, 0.00325831398f},
               {5, 0.298654824f, 0.00298654824f},  {6, 0.285027295f, 0.00285027316f},
               {7, 0.277992576f, 0.00277992571f},  {8, 0.274306715f, 0.00274306675f},
               {27, 0.270156235f, 0.00270156213f}, {28, 0.270156205f, 0.00270156213f},
               {29, 0.270156205f, 0.00270156213f}, {500, 0.270156205f, 0.00270156213f}};
  int step = 0;
  for (const auto& row : table) {
    float gain = 0.0f;
    while (step < row.step) {
      gain = gain_of_next_step();
      ++step;
    }
    EXPECT_EQ(gain, row.gain) << "step " << row.step;
    EXPECT_EQ(kalman_P, row.variance_after) << "step " << row.step;
  }
}

TEST_F(Pipeline, FirstStepScalesTheMeasurementByTheFirstGain) {
  EXPECT_EQ(kalman_filter(500.0f), 495.054382f);
  SetUp();
  EXPECT_EQ(kalman_filter(1.0f), 0.990108788f);
}

TEST_F(Pipeline, StepResponseSettlesOneFloatStepBelowTheInput) {
  const float expected_first[] = {495.054382f, 497.633789f, 498.540771f, 499.016235f, 499.310028f};
  std::vector<float> estimates;
  for (int i = 0; i < 60; ++i) estimates.push_back(kalman_filter(500.0f));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(estimates[i], expected_first[i]) << "step " << i + 1;
  const float just_below = std::nextafter(500.0f, 0.0f);
  EXPECT_LT(estimates[33], just_below) << "step 34 has not settled yet";
  for (int i = 34; i < 60; ++i) EXPECT_EQ(estimates[i], just_below) << "step " << i + 1;
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// An input that moves: a grounded start, a step to mid-scale with noise, steps down and up,
// full scale, a drop to zero. Every estimate is pinned bit for bit. The estimates are the
// exactly rounded values of x + K * (z - x) (one rounding of product and sum together),
// worked out from exact rationals apart from this code; the gains are those of the variance
// recursion. At steps 9, 16 and 20 rounding the product first gives the next float below.
TEST_F(Pipeline, VaryingInputGivesTheSinglyRoundedEstimatesBitForBit) {
  const struct {
    float measurement;
    float gain;
    float estimate;
  } table[] = {
      {0.0f, 0.990108788f, 0.0f},          {0.0f, 0.521556377f, 0.0f},
      {500.0f, 0.38330853f, 191.654266f},  {500.0f, 0.325831413f, 292.122986f},
      {500.0f, 0.298654824f, 354.206451f}, {512.0f, 0.285027295f, 399.181915f},
      {497.0f, 0.277992576f, 426.374603f}, {503.0f, 0.274306715f, 447.393463f},
      {250.0f, 0.272360384f, 393.631317f},  // two roundings: 393.631287
      {250.0f, 0.271328419f, 354.660065f}, {731.0f, 0.270780087f, 456.56543f},
      {731.0f, 0.270488381f, 530.796814f}, {999.0f, 0.270333111f, 657.367615f},
      {999.0f, 0.27025041f, 749.693909f},  {0.0f, 0.270206392f, 547.121826f},
      {37.0f, 0.270182937f, 409.295624f},  // two roundings: 409.295593
      {620.0f, 0.27017045f, 466.22171f},   {618.0f, 0.270163804f, 507.226715f},
      {621.0f, 0.270160258f, 537.963745f},
      {100.0f, 0.27015835f, 419.644196f},  // two roundings: 419.644165
  };
  float previous = 0.0f;
  int told_apart = 0;
  int step = 0;
  for (const auto& row : table) {
    ++step;
    const float estimate = kalman_filter(row.measurement);
    EXPECT_EQ(bits_of(estimate), bits_of(row.estimate))
        << "step " << step << ": " << std::hexfloat << estimate << " instead of " << row.estimate;
    // The table itself: one rounding reproduces it, two roundings miss it somewhere, so the
    // sequence keeps telling the two forms apart.
    EXPECT_EQ(std::fma(row.gain, row.measurement - previous, previous), row.estimate) << "step " << step;
    const float product = row.gain * (row.measurement - previous);
    if (previous + product != row.estimate) ++told_apart;
    previous = row.estimate;
  }
  EXPECT_EQ(told_apart, 3) << "the sequence no longer exposes a filter that rounds twice";
}

TEST_F(Pipeline, ZeroMeasurementsKeepTheEstimateAtExactlyZero) {
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kalman_filter(0.0f), 0.0f);
}

TEST(Conversion, VoltageAndRatioTable) {
  const struct {
    float filtered;
    float voltage;
    float ratio;
  } table[] = {{0.0f, 0.0f, 0.0f},
               {1.0f, 0.00333766802f, 0.00101141457f},
               {100.0f, 0.333766788f, 0.101141453f},
               {500.0f, 1.66883385f, 0.505707204f},
               {988.0f, 3.29761577f, 0.999277532f},
               {988.714355f, 3.29999995f, 1.0f},
               {989.0f, 3.30095339f, 1.00028896f},
               {999.0f, 3.33433008f, 1.01040304f},
               {1023.0f, 3.41443419f, 1.03467703f}};
  for (const auto& row : table) {
    const float v = adc_to_voltage(row.filtered);
    EXPECT_EQ(v, row.voltage) << "filtered " << row.filtered;
    EXPECT_EQ(voltage_to_ratio(v), row.ratio) << "filtered " << row.filtered;
  }
}

// The zero calibration on a board whose ADC hands out given counts, with a host reading.
class Calibration : public Pipeline {
 protected:
  std::string calibrate(std::vector<uint16_t> counts) {
    board::CountSequence source(std::move(counts));
    board::Board hw;
    board::ScriptedHost host({true, true, true});
    hw.usb().connect_host(&host);
    hw.adc().connect(0, &source);
    platform::attach_board(&hw);
    Serial.begin(115200);
    const uint64_t start = hw.clock().now_ns();
    calibrate_adc_zero();
    elapsed_ns = hw.clock().now_ns() - start;
    conversions = source.conversions();
    platform::attach_board(nullptr);
    return std::string(host.received().begin(), host.received().end());
  }
  uint64_t elapsed_ns = 0;
  size_t conversions = 0;
};

TEST_F(Calibration, MeanOfFiveHundredReadingsBecomesTheOffsetAndIsReported) {
  const struct {
    std::vector<uint16_t> counts;
    float offset;
    const char* line;
  } cases[] = {
      {[] {
         std::vector<uint16_t> v;
         for (int i = 0; i < 500; ++i) v.push_back(i % 2 ? 13 : 12);  // sum 6250
         return v;
       }(),
       12.5f, "零点校准值: 12.50\r\n"},
      {{0}, 0.0f, "零点校准值: 0.00\r\n"},
      {[] {
         std::vector<uint16_t> v(500, 12);
         for (int i = 0; i < 263; ++i) v[i] = 13;  // sum 6263
         return v;
       }(),
       12.526f, "零点校准值: 12.53\r\n"},
      {{1023}, 1023.0f, "零点校准值: 1023.00\r\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(calibrate(c.counts), c.line);
    EXPECT_EQ(ADC_ZERO_OFFSET, c.offset);
    EXPECT_EQ(conversions, 500u);
    // Each reading is followed by a 1 ms pause, the last one included.
    EXPECT_GE(elapsed_ns, 500 * board::kNsPerMs);
    EXPECT_LT(elapsed_ns, 502 * board::kNsPerMs);
    EXPECT_EQ(kalman_x, 0.0f) << "the calibration leaves the filter alone";
    EXPECT_EQ(kalman_P, 1.0f);
  }
  EXPECT_EQ(12.526f + ZERO_OFFSET_ADJUSTMENT, 36.526f);
}

}  // namespace
