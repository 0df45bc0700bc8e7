// Power cycles and restarts of the board, run in this process (and, at the end, through
// voltmon-sim with its scenario steps and reports): after a power cycle the device
// behaves exactly as after a fresh power-up (every firmware global back at its power-up value,
// every board piece at its reset state), while virtual time runs on; the boot-loader touch
// ends the firmware until a power cycle brings it back.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_helpers.h"
#include "sim/simulation.h"
#include "sim/subprocess.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "power-" + name; }

constexpr uint64_t kSecond = board::kNsPerSecond;
constexpr uint64_t kOffNs = 100 * board::kNsPerMs;

// A run: its wiring, its limits and the power cycles on the way.
struct RunPlan {
  sim::Wiring wiring;
  platform::RunLimits limits;
  std::vector<uint64_t> power_cycles_at;
};

RunPlan plan(const std::string& input, uint64_t seconds_ns, std::vector<uint64_t> power_cycles_at = {}) {
  RunPlan s;
  s.wiring.input = input;
  s.limits.stop_at_ns = seconds_ns;
  s.power_cycles_at = std::move(power_cycles_at);
  return s;
}

// What the host and the panel saw from a given power-up on, timed from that power-up.
struct Seen {
  std::string serial;
  std::vector<sim::PanelImage> frames;
  std::vector<uint64_t> frame_ns;
  sim::PowerUps result;
};

// Records from the `from_power_up`-th power-up on (0: the first).
Seen record(const RunPlan& run, size_t from_power_up, const std::function<void(sim::Simulation&)>& prepare = {}) {
  Seen seen;
  sim::Simulation simulation(run.wiring);
  for (uint64_t at : run.power_cycles_at) simulation.schedule_power_cycle(at, kOffNs);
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
  seen.result = simulation.run(run.limits);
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
  test_files::put(csv, "0,1.0\n3.0,1.0\n3.0,2.2\n");
  const Seen cycled = record(plan("csv:" + csv, 8 * kSecond, {3 * kSecond}), 1);
  ASSERT_EQ(cycled.result.runs.size(), 2u);
  EXPECT_EQ(cycled.result.runs[1].power_up_ns, 3'100'000'000u) << "off for 100 ms, time running on";
  EXPECT_EQ(cycled.result.end_ns, 8'000'000'000u);

  const Seen fresh = record(plan("const:2.2", 4'900'000'000u), 0);
  expect_same(cycled, fresh);
  EXPECT_EQ(cycled.result.runs[1].cycles, fresh.result.combined().cycles);
}

TEST(PowerCycle, ThePanelIsDarkAndTheBoardAtItsResetStateWhileThePowerIsOff) {
  const RunPlan run = plan("const:1.5", 2'050'000'000u);
  sim::Simulation simulation(run.wiring);
  simulation.schedule_power_cycle(2 * kSecond, kOffNs);
  bool lit_before = false;
  simulation.add_frame_listener([&](uint64_t) { lit_before = simulation.screen() != sim::PanelImage{}; });
  const sim::PowerUps result = simulation.run(run.limits);
  EXPECT_TRUE(lit_before);
  ASSERT_EQ(result.runs.size(), 1u) << "the run ended while the power was off";
  EXPECT_EQ(result.end_ns, 2'050'000'000u);
  EXPECT_EQ(simulation.hw().power(), board::Board::Power::off);
  EXPECT_TRUE(simulation.screen() == sim::PanelImage{}) << "the panel goes dark without power";
  EXPECT_FALSE(simulation.panel().display_on());
  EXPECT_EQ(simulation.hw().allocations(), 0u) << "the frame buffer went with the RAM";
  EXPECT_EQ(simulation.hw().i2c().clock_hz(), 100000u);
  EXPECT_FALSE(simulation.hw().usb().started());
}

TEST(PowerCycle, RepeatedAndOverlappingCyclesEachStartAFreshCalibration) {
  // The second cycle begins while the power is still off from the first: the supply comes
  // back 100 ms after the later one.
  const Seen seen = record(plan("const:0.5", 9 * kSecond, {2 * kSecond, 2'050'000'000u, 6 * kSecond}), 0);
  ASSERT_EQ(seen.result.runs.size(), 3u);
  EXPECT_EQ(seen.result.runs[1].power_up_ns, 2'150'000'000u);
  EXPECT_EQ(seen.result.runs[2].power_up_ns, 6'100'000'000u);
  EXPECT_EQ(count(seen.serial, "零点校准值: "), 3u);
  uint64_t cycles = 0;
  for (const auto& each : seen.result.runs) cycles += each.cycles;
  EXPECT_EQ(seen.result.combined().cycles, cycles);
  EXPECT_NE(sim::summary(seen.result).find("; power-ups at 0.000 s, 2.150 s, 6.100 s"), std::string::npos)
      << sim::summary(seen.result);
}

// The host stops reading at second 2, so that when the power goes at second 3 the device's
// buffer holds a line cut short; the host reads again at an instant of the table, counted
// from the power cut. What it receives after the cut is the new power-up's stream from its
// first byte, whole lines only.
TEST(PowerCycle, WhatTheDeviceHeldWhenThePowerWentNeverReachesTheHost) {
  const struct {
    const char* when;
    uint64_t resume_after_cut_ns;
  } cases[] = {
      {"while the power is off", 50 * board::kNsPerMs},
      {"as the power comes back", kOffNs},
      {"before the calibration line", 400 * board::kNsPerMs},
  };
  constexpr uint64_t kCutNs = 3 * kSecond;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    RunPlan run = plan("const:1.0", 6 * kSecond, {kCutNs});
    sim::Simulation simulation(run.wiring);
    simulation.schedule_power_cycle(kCutNs, kOffNs);
    board::Clock& clock = simulation.hw().clock();
    clock.schedule(2 * kSecond, [&] { simulation.host().set_state({true, true, false}); });
    clock.schedule(kCutNs + c.resume_after_cut_ns, [&] { simulation.host().set_state({true, true, true}); });
    std::string before, after;
    simulation.on_serial([&](const uint8_t* data, size_t length) {
      (clock.now_ns() < kCutNs ? before : after).append(reinterpret_cast<const char*>(data), length);
    });
    const sim::PowerUps result = simulation.run(run.limits);
    ASSERT_EQ(result.runs.size(), 2u);
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before.substr(before.size() - 2), "\r\n") << "the host stopped reading between lines";
    const std::string calibration = "零点校准值: 310.00\r\n";
    EXPECT_EQ(after.substr(0, calibration.size()), calibration) << after.substr(0, 80);
    // Every line after it a whole report line.
    size_t lines = 0;
    for (size_t at = after.find("\r\n") + 2, end; (end = after.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = after.substr(at, end - at);
      const std::string report = "原始ADC值: 310  ";
      EXPECT_EQ(line.substr(0, report.size()), report) << line;
      EXPECT_EQ(line.back(), 'V') << line;
      ++lines;
    }
    EXPECT_GE(lines, 15u);
  }
}

TEST(PowerCycle, OverlappingCyclesBringThePowerBackWhenTheLaterOfThemEnds) {
  const struct {
    const char* name;
    uint64_t first_at, first_off, second_at, second_off;
    uint64_t power_back_ns;
  } cases[] = {
      {"the one started second ends first", 2 * kSecond, kSecond, 2'200'000'000u, kOffNs, 3 * kSecond},
      {"the one started second ends last", 2 * kSecond, kOffNs, 2'050'000'000u, kOffNs, 2'150'000'000u},
      {"both end at once", 2 * kSecond, 300 * board::kNsPerMs, 2'200'000'000u, kOffNs, 2'300'000'000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunPlan run = plan("const:0.5", 6 * kSecond);
    sim::Simulation simulation(run.wiring);
    simulation.schedule_power_cycle(c.first_at, c.first_off);
    simulation.schedule_power_cycle(c.second_at, c.second_off);
    const sim::PowerUps result = simulation.run(run.limits);
    ASSERT_EQ(result.runs.size(), 2u);
    EXPECT_EQ(result.runs[1].power_up_ns, c.power_back_ns);
  }
}

// A stand-in for firmware that leaves the bus clock alone: the time of a transaction nobody
// answers (START, the address byte and its NACK, STOP: 11 clock periods) shows the clock in
// force, 27.5 us at 400 kHz, 110 us at 100 kHz.
TEST(PowerCycle, TheBusClockIsBackAt100kHzAfterEveryKindOfReset) {
  const auto timed_probe = [](board::Board& hw) {
    const uint64_t start = hw.clock().now_ns();
    const uint8_t byte = 0;
    hw.i2c().write(0x50, &byte, 0);
    return hw.clock().now_ns() - start;
  };
  for (const bool power_loss : {true, false}) {
    SCOPED_TRACE(power_loss ? "a power loss" : "a restart into the boot loader");
    board::Board hw;
    hw.i2c().set_clock(400000);
    EXPECT_EQ(timed_probe(hw), 27'500u);
    try {
      if (power_loss)
        hw.power_off();
      else
        hw.restart_into_boot_loader();
    } catch (const board::Stop&) {
    }
    hw.power_on();
    EXPECT_EQ(timed_probe(hw), 110'000u);
  }
}

TEST(PowerUps, TheCombinedReportOfSeveralPowerUps) {
  // Three power-ups: ten cycles from 1.55 s to 2.31 s; one that never finished its start-up;
  // four cycles from 6.55 s to 6.85 s; the run ends at 7 s.
  sim::PowerUps power;
  platform::RunReport first, second, third;
  first = {0, true, 10, 1'550'000'000u, 2'310'000'000u, 3'000'000'000u};
  second = {3'100'000'000u, false, 0, 0, 0, 4'000'000'000u};
  third = {5'000'000'000u, true, 4, 6'550'000'000u, 6'850'000'000u, 7'000'000'000u};
  power.runs = {first, second, third};
  power.end_ns = 7'000'000'000u;
  const platform::RunReport all = power.combined();
  EXPECT_EQ(all.cycles, 14u);
  EXPECT_EQ(all.power_up_ns, 0u);
  EXPECT_EQ(all.setup_return_ns, 1'550'000'000u) << "the first power-up's start-up";
  EXPECT_EQ(all.last_cycle_end_ns, 6'850'000'000u);
  EXPECT_EQ(all.end_ns, 7'000'000'000u);
  // (0.76 s + 0.30 s) of cycling over 14 cycles; the time off and the start-ups are no cycle's.
  EXPECT_DOUBLE_EQ(power.mean_cycle_ns(), 1.06e9 / 14);
  EXPECT_EQ(sim::summary(power),
            "14 cycles in 7.000 s of virtual time, mean cycle 75.71 ms (start-up 1.550 s); "
            "power-ups at 0.000 s, 3.100 s, 5.000 s");

  // The last power-up without a cycle: the last cycle is the one before it; in the boot loader.
  power.runs = {first, second};
  power.ended_in_boot_loader = true;
  power.boot_loader_ns = 3'500'000'000u;
  EXPECT_EQ(power.combined().cycles, 10u);
  EXPECT_EQ(power.combined().last_cycle_end_ns, 2'310'000'000u);
  EXPECT_DOUBLE_EQ(power.mean_cycle_ns(), 76e6);
  EXPECT_EQ(sim::summary(power),
            "10 cycles in 7.000 s of virtual time, mean cycle 76.00 ms (start-up 1.550 s); "
            "power-ups at 0.000 s, 3.100 s; in the boot loader from 3.500 s");
}

TEST(PowerCycle, CyclesCountOverEveryPowerUp) {
  RunPlan run = plan("const:0.5", 100 * kSecond, {2 * kSecond});
  run.limits.max_cycles = 20;
  const Seen seen = record(run, 0);
  ASSERT_EQ(seen.result.runs.size(), 2u);
  EXPECT_EQ(seen.result.combined().cycles, 20u);
  // One line more: the cycle the power cut at second 2 had written its line, never returned.
  EXPECT_EQ(count(seen.serial, "V\r\n"), 21u);
  EXPECT_EQ(seen.result.runs[0].cycles + seen.result.runs[1].cycles, 20u);
}

TEST(PowerCycle, TwoBoardsCannotShareTheFirmwaresGlobals) {
  // The first simulation keeps its image (and with it the firmware's globals) after its run.
  const RunPlan run = plan("const:1.0", 2 * kSecond);
  sim::Simulation first(run.wiring);
  first.run(run.limits);
  ASSERT_NE(first.firmware_global<void>("display"), nullptr);
  sim::Simulation second(run.wiring);
  EXPECT_THROW(second.run(run.limits), std::runtime_error);
}

TEST(BootLoaderTouch, EndsTheRunInTheBootLoaderWithThePanelStillShowingItsLastPicture) {
  const RunPlan run = plan("const:1.5", 10 * kSecond);
  sim::PanelImage last;
  sim::Simulation simulation(run.wiring);
  simulation.add_frame_listener([&](uint64_t) { last = simulation.screen(); });
  simulation.schedule_touch_1200(3'000'000'000u);
  const sim::PowerUps result = simulation.run(run.limits);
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
  const Seen seen = record(plan("const:1.5", 8 * kSecond, {5 * kSecond}), 0,
                           [](sim::Simulation& s) { s.schedule_touch_1200(3'000'000'000u); });
  EXPECT_FALSE(seen.result.ended_in_boot_loader);
  EXPECT_EQ(seen.result.boot_loader_ns, 3'000'000'000u);
  ASSERT_EQ(seen.result.runs.size(), 2u);
  EXPECT_EQ(seen.result.runs[1].power_up_ns, 5'100'000'000u);
  EXPECT_EQ(count(seen.serial, "零点校准值: "), 2u);
  EXPECT_EQ(seen.result.end_ns, 8'000'000'000u);
}

TEST(BootLoaderTouch, OnlyTwelveHundredBaudWithDtrLowRestartsTheBoard) {
  const RunPlan run = plan("const:1.5", 4 * kSecond);
  sim::Simulation simulation(run.wiring);
  // Other rates, and 1200 baud with DTR still raised, are ordinary line settings.
  simulation.hw().clock().schedule(2'000'000'000u, [&] {
    simulation.hw().usb().host_line_state(9600, false);
    simulation.hw().usb().host_line_state(1200, true);
  });
  const sim::PowerUps result = simulation.run(run.limits);
  EXPECT_FALSE(result.ended_in_boot_loader);
  EXPECT_EQ(result.end_ns, 4'000'000'000u);
  EXPECT_EQ(simulation.hw().power(), board::Board::Power::on);
}

}  // namespace

// --- The same through voltmon-sim: scenario steps, flags, and the marks in the reports. ---

namespace {

std::string scenario_file(const std::string& name, const std::string& yaml) {
  const std::string path = temp(name + ".yaml");
  test_files::put(path, yaml);
  return path;
}

TEST(PowerCycleReports, JsonAndCsvMarkEveryPowerUp) {
  const sim::ProcessResult r =
      sim::run_process({VOLTMON_SIM_PATH, "--seconds", "7", "--input", "const:1.0", "--power-cycle-at", "2",
                        "--power-cycle-at", "4.5", "--serial", "/dev/null", "--json", temp("marks.json"), "--csv",
                        temp("marks.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("power-ups at 0.000 s, 2.100 s, 4.600 s"), std::string::npos) << r.err;
  nlohmann::json json = nlohmann::json::parse(test_files::read(temp("marks.json")));
  const nlohmann::json run = json.contains("runs") ? json["runs"][0] : json;
  EXPECT_EQ(run["power_ups_seconds"], nlohmann::json::array({0.0, 2.1, 4.6}));
  EXPECT_TRUE(run["boot_loader_seconds"].is_null());
  EXPECT_EQ(run["ended_in_boot_loader"], false);
  // Each report line says which power-up it belongs to; the numbers only ever rise.
  std::istringstream rows(test_files::read(temp("marks.csv")));
  std::string row;
  std::getline(rows, row);
  EXPECT_EQ(row.substr(row.rfind(',') + 1), "power_up");
  std::map<int, int> lines_of;
  int last = 1;
  while (std::getline(rows, row)) {
    const int power_up = std::stoi(row.substr(row.rfind(',') + 1));
    EXPECT_GE(power_up, last) << row;
    last = power_up;
    ++lines_of[power_up];
  }
  ASSERT_EQ(lines_of.size(), 3u);
  EXPECT_GT(lines_of[2], 5);
  EXPECT_GT(lines_of[3], 5);
}

TEST(PowerCycleReports, ATouchAtTheEndOfAScenarioLeavesTheBoardInItsBootLoader) {
  const std::string file = scenario_file("touch", "name: touch\ninput: const:0.5\nsteps:\n"
                                                  "  - wait-cycles: 3\n  - host: touch-1200\n");
  const sim::ProcessResult r =
      sim::run_process({VOLTMON_SIM_PATH, "--scenario", file, "--serial", "/dev/null", "--json", temp("touch.json")});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("the board restarted into its USB boot loader at 1.777 s"), std::string::npos) << r.err;
  nlohmann::json json = nlohmann::json::parse(test_files::read(temp("touch.json")));
  const nlohmann::json run = json.contains("runs") ? json["runs"][0] : json;
  EXPECT_EQ(run["result"], "boot-loader");
  EXPECT_EQ(run["exit_status"], 4);
  EXPECT_EQ(run["ended_in_boot_loader"], true);
  EXPECT_NEAR(run["boot_loader_seconds"].get<double>(), 1.777, 0.001);
}

TEST(PowerCycleReports, PowerCycleStepsAreCheckedWhereTheyAreWritten) {
  const struct {
    const char* step;
    const char* error;
  } cases[] = {
      {"power-cycle: {of: 1s}", ":4:19: power-cycle: unknown key 'of' (off)"},
      {"power-cycle: {off: soon}", ":4:24: power-cycle off: expected a duration"},
      {"power-cycle: 100ms", ":4:18: power-cycle: expected a map of keys"},
      {"host: touch-9600", "expected open, close, stop-reading, resume-reading or touch-1200"},
  };
  for (const auto& c : cases) {
    const std::string file =
        scenario_file("bad", std::string("name: bad\ninput: const:0\nsteps:\n  - ") + c.step + "\n");
    const sim::ProcessResult r = sim::run_process({VOLTMON_SIM_PATH, "--scenario", file});
    EXPECT_EQ(r.status, 2) << c.step;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.step << "\n" << r.err;
  }
  const sim::ProcessResult both = sim::run_process(
      {VOLTMON_SIM_PATH, "--scenario", std::string(VOLTMON_SOURCE_DIR) + "/scenarios/power-cycle.yaml",
       "--power-cycle-at", "1"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--power-cycle-at cannot be combined with --scenario"), std::string::npos) << both.err;
}

}  // namespace
