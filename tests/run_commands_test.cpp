// Controls from another thread, as a web view sends them: steps and controls posted while the
// firmware runs take effect in order at one instant of virtual time, appear in the records as
// commands, and pausing freezes virtual time while observers still read snapshots.
// (One run per process: the firmware's globals live once, so this file holds one test.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sim/run.h"
#include "sim/scenario_file.h"
#include "sim/snapshot.h"

namespace {

struct Seen : sim::Recorder {
  struct Report {
    uint64_t at_ns;
    int raw;
  };
  std::vector<Report> reports;
  std::vector<sim::StepEvent> commands;
  void line(const sim::Line& line, std::string_view, uint64_t now_ns) override {
    if (line.kind == sim::LineKind::report) reports.push_back({now_ns, line.report.raw});
  }
  void step(const sim::StepEvent& event) override {
    if (event.command) commands.push_back(event);
  }
};

sim::Snapshot wait_for(const sim::Snapshots& snapshots, uint64_t cycles) {
  sim::Snapshot s = snapshots.latest();
  while (s.cycles < cycles && !s.finished) s = snapshots.wait_newer(s.version, 1000);
  return s;
}

TEST(RunCommands, PostedStepsTakeEffectInOrderAtOneInstantAndPauseFreezesVirtualTime) {
  sim::Scenario scenario = sim::parse_scenario("input: const:0\nsteps:\n  - wait-cycles: 80\n", "commands.yaml", "");
  sim::RunSettings settings;
  settings.realtime = 20;  // slow enough for a second thread to act between cycles
  sim::Run run(std::move(scenario), settings);
  Seen seen;
  sim::Snapshots snapshots;
  run.attach(seen);
  run.attach(snapshots);

  std::atomic<uint64_t> control_ns{0};
  uint64_t frozen_a = 0, frozen_b = 0;
  bool waiting_step_refused = false;
  run.pause();  // frozen from the first instant until the other thread lets it go
  std::thread controls([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.resume();
    wait_for(snapshots, 10);
    run.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    frozen_a = snapshots.latest().now_ns;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    frozen_b = snapshots.latest().now_ns;
    run.post(sim::parse_step("set-input: const:3.3", "test"));
    run.post([&](sim::Run& r) { control_ns = r.now_ns(); });
    waiting_step_refused = !run.post(sim::parse_step("delay: 1s", "test"));
    run.resume();
    wait_for(snapshots, 30);
    run.pause();
    run.post(sim::parse_step("set-input: const:0", "test"));
    run.resume();
  });
  const sim::RunResult result = run.execute();
  controls.join();

  EXPECT_TRUE(result.passed()) << result.failure;
  EXPECT_EQ(result.report.cycles, 80u);
  EXPECT_EQ(frozen_a, frozen_b) << "virtual time stood still while paused";
  EXPECT_TRUE(waiting_step_refused);
  EXPECT_TRUE(snapshots.latest().finished);

  // Two commands, each started and passed at one instant; the control ran at the first one's.
  ASSERT_EQ(seen.commands.size(), 4u);
  EXPECT_EQ(seen.commands[0].kind, sim::StepEvent::started);
  EXPECT_EQ(seen.commands[1].kind, sim::StepEvent::passed);
  EXPECT_EQ(seen.commands[0].at_ns, seen.commands[1].at_ns);
  EXPECT_EQ(seen.commands[1].step->text(), "set-input: const:3.3");
  EXPECT_EQ(control_ns.load(), seen.commands[0].at_ns);
  EXPECT_GE(control_ns.load(), frozen_a);
  EXPECT_EQ(seen.commands[3].step->text(), "set-input: const:0");
  const uint64_t up = seen.commands[0].at_ns, down = seen.commands[2].at_ns;
  ASSERT_LT(up, down);

  // The input followed: 0 before the first command, full scale between, 0 again after.
  // (A cycle reads its input about 75 ms before its line arrives.)
  const uint64_t cycle = 80 * board::kNsPerMs;
  size_t before = 0, between = 0, after = 0;
  for (const auto& r : seen.reports) {
    if (r.at_ns < up) {
      EXPECT_EQ(r.raw, 0);
      ++before;
    } else if (r.at_ns > up + cycle && r.at_ns < down) {
      EXPECT_EQ(r.raw, 1023);
      ++between;
    } else if (r.at_ns > down + cycle) {
      EXPECT_EQ(r.raw, 0);
      ++after;
    }
  }
  EXPECT_GE(before, 10u);
  EXPECT_GE(between, 10u);
  EXPECT_GE(after, 10u);
}

}  // namespace
