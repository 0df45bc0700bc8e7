// The default input, demo: 0 V while the device calibrates after every power-up (so that every
// zero it takes is a true zero), the lively signal in between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/inputs.h"
#include "sim/subprocess.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;

TEST(DemoInput, GroundedForTheCalibrationAfterEachPowerUpAndLivelyInBetween) {
  sim::DemoVoltage demo;
  demo.powered_up(0);
  EXPECT_EQ(demo.volts_at(0), 0.0);
  EXPECT_EQ(demo.volts_at(kSecond / 2), 0.0);
  EXPECT_GT(demo.volts_at(kSecond), 0.2);
  const double before = demo.volts_at(30 * kSecond);
  EXPECT_GT(before, 0.2);
  sim::tell_power_up(&demo, 30 * kSecond);
  EXPECT_EQ(demo.volts_at(30 * kSecond), 0.0);
  EXPECT_EQ(demo.volts_at(30 * kSecond + 599'999'999), 0.0);
  EXPECT_GT(demo.volts_at(31 * kSecond), 0.2) << "lively again once the calibration is over";
  // Another source is not a follower of the power, and carries on.
  const std::unique_ptr<board::AdcSource> constant = sim::make_input("const:1.2");
  sim::tell_power_up(constant.get(), 30 * kSecond);
  EXPECT_EQ(constant->convert(30 * kSecond), constant->convert(kSecond));
}

TEST(DemoInput, EveryCalibrationOfARunWithPowerCyclesReadsZero) {
  const struct {
    std::vector<std::string> cycles;
    size_t calibrations;
  } cases[] = {
      {{"--power-cycle-at", "30"}, 2},  // the README's logger example
      {{"--power-cycle-at", "2.3", "--power-cycle-at", "7.75"}, 3},
      {{"--power-cycle-at", "0.2"}, 1},  // before the first calibration ends: one line, after the second
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {VOLTMON_SIM_PATH, "--seconds", "34", "--quiet"};
    args.insert(args.end(), c.cycles.begin(), c.cycles.end());
    const sim::ProcessResult r = sim::run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t calibrations = 0;
    for (size_t at = 0; (at = r.out.find("零点校准值: ", at)) != std::string::npos; ++calibrations) {
      at += std::string("零点校准值: ").size();
      EXPECT_EQ(r.out.substr(at, 6), "0.00\r\n") << c.cycles.back() << ": calibration " << calibrations + 1;
    }
    EXPECT_EQ(calibrations, c.calibrations) << c.cycles.back();
  }
}

}  // namespace
