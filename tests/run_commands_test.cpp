// Controls from another thread, as a web view sends them: steps and controls posted while the
// firmware runs take effect in order at one instant of virtual time, appear in the records as
// commands, and pausing freezes virtual time while observers still read snapshots.
// (One run per process: the firmware's globals live once, so this file holds one test.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

constexpr auto kStuck = std::chrono::seconds(60);  // a run that has not moved in this long is stuck

// Pauses the run from the simulation thread itself once it has had a given count of cycles:
// where the run stands when paused is then that count, however late a busy machine lets the
// thread that asked for it run again.
struct PauseAtCycle : sim::Recorder {
  sim::Run& run;
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t at = 0, paused_at = 0;
  explicit PauseAtCycle(sim::Run& r) : run(r) {}
  void cycle(uint64_t cycle, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (cycle != at) return;
    run.pause();
    paused_at = cycle;
    changed.notify_all();
  }
  // From the controlling thread: lets the run go on until it has had `cycles` in all.
  bool resume_until(uint64_t cycles) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      at = cycles;
    }
    run.resume();
    std::unique_lock<std::mutex> lock(mutex);
    const bool paused = changed.wait_for(lock, kStuck, [&] { return paused_at == cycles; });
    EXPECT_TRUE(paused) << "the run never had " << cycles << " cycles";
    return paused;
  }
};

// The virtual instant at which the run carries out a control posted now (paused or not).
uint64_t next_instant(sim::Run& run) {
  auto reached = std::make_shared<std::promise<uint64_t>>();
  std::future<uint64_t> instant = reached->get_future();
  run.post([reached](sim::Run& r) { reached->set_value(r.now_ns()); });
  if (instant.wait_for(kStuck) != std::future_status::ready) {
    ADD_FAILURE() << "the run carried out no control";
    return 0;
  }
  return instant.get();
}

TEST(RunCommands, PostedStepsTakeEffectInOrderAtOneInstantAndPauseFreezesVirtualTime) {
  sim::Scenario scenario = sim::parse_scenario("input: const:0\nsteps:\n  - wait-cycles: 80\n", "commands.yaml", "");
  sim::RunSettings settings;
  settings.realtime = 20;  // paced, as a web view's run is
  sim::Run run(std::move(scenario), settings);
  Seen seen;
  sim::Snapshots snapshots;
  PauseAtCycle pauser(run);
  run.attach(seen);
  run.attach(snapshots);
  run.attach(pauser);

  std::atomic<uint64_t> control_ns{0};
  uint64_t frozen_a = 0, frozen_b = 0;
  bool waiting_step_refused = false;
  run.pause();  // frozen from the first instant until the other thread lets it go
  bool nothing_while_paused = false;
  std::thread controls([&] {
    next_instant(run);  // the run has started, and stands at its first instant
    if (!pauser.resume_until(10)) {
      run.resume();  // to its end, which the checks below then find wanting
      return;
    }
    // A control is carried out while the run is paused: from its instant on, the run stands.
    frozen_a = next_instant(run);
    const uint64_t version = snapshots.latest().version;
    // At 20 times real time a run that went on would publish many changes within this window;
    // a paused one publishes none, however long the window (a busy machine only lengthens it).
    nothing_while_paused = snapshots.wait_newer(version, 300).version == version;
    frozen_b = next_instant(run);
    run.post(sim::parse_step("set-input: const:3.3", "test"));
    run.post([&](sim::Run& r) { control_ns = r.now_ns(); });
    waiting_step_refused = !run.post(sim::parse_step("delay: 1s", "test"));
    if (!pauser.resume_until(30)) {
      run.resume();
      return;
    }
    run.post(sim::parse_step("set-input: const:0", "test"));
    run.resume();
  });
  const sim::RunResult result = run.execute();
  controls.join();

  EXPECT_TRUE(result.passed()) << result.failure;
  EXPECT_EQ(result.report.cycles, 80u);
  EXPECT_EQ(frozen_a, frozen_b) << "virtual time stood still while paused";
  EXPECT_TRUE(nothing_while_paused) << "nothing happened while paused";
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
