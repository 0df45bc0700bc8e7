// Power cycles and restarts of the board, run in this process: after a power cycle the device
// behaves exactly as after a fresh power-up (every firmware global back at its power-up value,
// every board piece at its reset state), while virtual time runs on; the boot-loader touch
// ends the firmware until a power cycle brings it back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/simulation.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "power-" + name; }

// What the host and the panel saw from a given power-up on, timed from that power-up.
struct Seen {
  std::string serial;
  std::vector<sim::PanelImage> frames;
  std::vector<uint64_t> frame_ns;
  sim::RunResult result;
};

// Records from the `from_power_up`-th power-up on (0: the first).
Seen record(const sim::Options& options, size_t from_power_up,
            const std::function<void(sim::Simulation&)>& prepare = {}) {
  Seen seen;
  sim::Simulation simulation(options);
  size_t power_ups = 1;
  uint64_t since_ns = 0;
  simulation.on_power_up([&](uint64_t now_ns) {
    if (++power_ups == from_power_up + 1) since_ns = now_ns;
  });
  const auto recording = [&] { return power_ups > from_power_up; };
  simulation.on_serial([&](const uint8_t* data, size_t length) {
    if (recording()) seen.serial.append(reinterpret_cast<const char*>(data), length);
  });
  simulation.add_frame_listener([&](uint64_t now_ns) {
    if (!recording()) return;
    seen.frames.push_back(simulation.screen());
    seen.frame_ns.push_back(now_ns - since_ns);
  });
  if (prepare) prepare(simulation);
  seen.result = simulation.run();
  return seen;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expect_same(const Seen& cycled, const Seen& fresh) {
  ASSERT_GT(fresh.serial.size(), 1000u);
  EXPECT_EQ(cycled.serial, fresh.serial) << "the serial stream after the power cycle";
  ASSERT_EQ(cycled.frames.size(), fresh.frames.size());
  for (size_t i = 0; i < fresh.frames.size(); ++i) {
    EXPECT_EQ(cycled.frame_ns[i], fresh.frame_ns[i]) << "frame " << i;
    EXPECT_TRUE(cycled.frames[i] == fresh.frames[i])
        << "frame " << i << ": " << sim::differing_pixels(cycled.frames[i], fresh.frames[i]) << " pixels differ";
  }
}

// The input sits at 1.0 V until the power goes at second 3 and at 2.2 V from then on, so
// whatever survived the power cycle (offset, filter, trace history, the display object and its
// frame buffer, the bus clock, the panel's RAM) would show against a fresh run at 2.2 V.
TEST(PowerCycle, AfterAPowerCycleTheDeviceRunsExactlyAsAfterAFreshPowerUp) {
  const std::string csv = temp("step.csv");
  std::ofstream(csv) << "0,1.0\n3.0,1.0\n3.0,2.2\n";
  sim::Options options;
  options.input = "csv:" + csv;
  options.seconds = 8.0;
  options.power_cycle_at = {3.0};
  const Seen cycled = record(options, 1);
  ASSERT_EQ(cycled.result.power_ups.size(), 2u);
  EXPECT_EQ(cycled.result.power_ups[1].power_up_ns, 3'100'000'000u) << "off for 100 ms, time running on";
  EXPECT_EQ(cycled.result.end_ns, 8'000'000'000u);

  sim::Options fresh_options;
  fresh_options.input = "const:2.2";
  fresh_options.seconds = 4.9;
  const Seen fresh = record(fresh_options, 0);
  expect_same(cycled, fresh);
  EXPECT_EQ(cycled.result.power_ups[1].cycles, fresh.result.cycles);
}

TEST(PowerCycle, ThePanelIsDarkAndTheBoardAtItsResetStateWhileThePowerIsOff) {
  sim::Options options;
  options.input = "const:1.5";
  options.seconds = 2.05;
  options.power_cycle_at = {2.0};
  sim::Simulation simulation(options);
  bool lit_before = false;
  simulation.add_frame_listener([&](uint64_t) { lit_before = simulation.screen() != sim::PanelImage{}; });
  const sim::RunResult result = simulation.run();
  EXPECT_TRUE(lit_before);
  ASSERT_EQ(result.power_ups.size(), 1u) << "the run ended while the power was off";
  EXPECT_EQ(simulation.hw().power(), board::Board::Power::off);
  EXPECT_TRUE(simulation.screen() == sim::PanelImage{}) << "the panel goes dark without power";
  EXPECT_FALSE(simulation.panel().display_on());
  EXPECT_EQ(simulation.hw().allocations(), 0u) << "the frame buffer went with the RAM";
  EXPECT_EQ(simulation.hw().i2c().clock_hz(), 100000u);
  EXPECT_FALSE(simulation.hw().usb().started());
}

TEST(PowerCycle, RepeatedAndOverlappingCyclesEachStartAFreshCalibration) {
  sim::Options options;
  options.input = "const:0.5";
  options.seconds = 9.0;
  // The second cycle begins while the power is still off from the first: the supply comes
  // back 100 ms after the later one.
  options.power_cycle_at = {2.0, 2.05, 6.0};
  const Seen seen = record(options, 0);
  ASSERT_EQ(seen.result.power_ups.size(), 3u);
  EXPECT_EQ(seen.result.power_ups[1].power_up_ns, 2'150'000'000u);
  EXPECT_EQ(seen.result.power_ups[2].power_up_ns, 6'100'000'000u);
  EXPECT_EQ(count(seen.serial, "零点校准值: "), 3u);
  uint64_t cycles = 0;
  for (const auto& each : seen.result.power_ups) cycles += each.cycles;
  EXPECT_EQ(seen.result.cycles, cycles);
  EXPECT_NE(sim::summary(seen.result).find("; power-ups at 0.000 s, 2.150 s, 6.100 s"), std::string::npos)
      << sim::summary(seen.result);
}

TEST(PowerCycle, CyclesCountOverEveryPowerUp) {
  sim::Options options;
  options.input = "const:0.5";
  options.seconds = 100.0;
  options.cycles = 20;
  options.power_cycle_at = {2.0};
  const Seen seen = record(options, 0);
  ASSERT_EQ(seen.result.power_ups.size(), 2u);
  EXPECT_EQ(seen.result.cycles, 20u);
  // One line more: the cycle the power cut at second 2 had written its line, never returned.
  EXPECT_EQ(count(seen.serial, "V\r\n"), 21u);
  EXPECT_EQ(seen.result.power_ups[0].cycles + seen.result.power_ups[1].cycles, 20u);
}

TEST(BootLoaderTouch, EndsTheRunInTheBootLoaderWithThePanelStillShowingItsLastPicture) {
  sim::Options options;
  options.input = "const:1.5";
  options.seconds = 10.0;
  sim::PanelImage last;
  sim::Simulation simulation(options);
  simulation.add_frame_listener([&](uint64_t) { last = simulation.screen(); });
  simulation.schedule_touch_1200(3'000'000'000u);
  const sim::RunResult result = simulation.run();
  EXPECT_TRUE(result.ended_in_boot_loader);
  EXPECT_EQ(result.boot_loader_ns, 3'000'000'000u);
  EXPECT_EQ(result.end_ns, 3'000'000'000u) << "nothing more can happen";
  EXPECT_EQ(simulation.hw().power(), board::Board::Power::boot_loader);
  EXPECT_FALSE(simulation.hw().usb().started()) << "the CDC port is gone";
  EXPECT_TRUE(last != sim::PanelImage{});
  EXPECT_TRUE(simulation.screen() == last) << "the supply stayed on: the panel keeps its picture";
  EXPECT_NE(sim::summary(result).find("in the boot loader from 3.000 s"), std::string::npos);
}

TEST(BootLoaderTouch, APowerCycleLaterBringsTheFirmwareBack) {
  sim::Options options;
  options.input = "const:1.5";
  options.seconds = 8.0;
  options.power_cycle_at = {5.0};
  const Seen seen = record(options, 0, [](sim::Simulation& s) { s.schedule_touch_1200(3'000'000'000u); });
  EXPECT_FALSE(seen.result.ended_in_boot_loader);
  EXPECT_EQ(seen.result.boot_loader_ns, 3'000'000'000u);
  ASSERT_EQ(seen.result.power_ups.size(), 2u);
  EXPECT_EQ(seen.result.power_ups[1].power_up_ns, 5'100'000'000u);
  EXPECT_EQ(count(seen.serial, "零点校准值: "), 2u);
  EXPECT_EQ(seen.result.end_ns, 8'000'000'000u);
}

TEST(BootLoaderTouch, OnlyTwelveHundredBaudWithDtrLowRestartsTheBoard) {
  sim::Options options;
  options.input = "const:1.5";
  options.seconds = 4.0;
  sim::Simulation simulation(options);
  // Other rates, and 1200 baud with DTR still raised, are ordinary line settings.
  simulation.hw().clock().schedule(2'000'000'000u, [&] {
    simulation.hw().usb().host_line_state(9600, false);
    simulation.hw().usb().host_line_state(1200, true);
  });
  const sim::RunResult result = simulation.run();
  EXPECT_FALSE(result.ended_in_boot_loader);
  EXPECT_EQ(result.end_ns, 4'000'000'000u);
  EXPECT_EQ(simulation.hw().power(), board::Board::Power::on);
}

}  // namespace
