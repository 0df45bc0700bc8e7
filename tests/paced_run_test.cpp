// A run paced at a slow ratio gives way at once: the firmware's start-up pause of 1 s is 50 s
// of wall time at a ratio of 0.02, and a new ratio, posted work, a pause and Ctrl-C from
// another thread are carried out in the middle of it, not when it is over.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "sim/realtime.h"
#include "sim/run.h"
#include "sim/scenario_file.h"

namespace {

// Far longer than any of it takes on a busy machine, shorter than the 50 s it would take if
// the run waited out the pause.
constexpr auto kBound = std::chrono::seconds(30);

// Slows the run to 0.02 at the calibration line, and tells the test once the result is on the
// panel (the frame after that line, 23 ms of bus time, a second of wall time): the firmware's
// next wait is its start-up pause, 50 s of wall time at that ratio.
struct SlowDownForTheStartUpPause : sim::Recorder {
  sim::Run* run = nullptr;
  bool calibrated = false, told = false;
  std::promise<void> in_pause;
  void started(sim::Run& r) override { run = &r; }
  void line(const sim::Line& line, std::string_view, uint64_t) override {
    if (line.kind != sim::LineKind::calibration) return;
    calibrated = true;
    run->set_realtime(0.02);
  }
  void frame(uint64_t) override {
    if (!calibrated || told) return;
    told = true;
    in_pause.set_value();
  }
};

struct PacedRun {
  sim::RunSettings settings;
  std::unique_ptr<sim::Run> run;
  SlowDownForTheStartUpPause slow;
  std::future<sim::RunResult> result;
  explicit PacedRun(bool stop_on_interrupt = false) {
    settings.realtime = 1000;
    settings.stop_on_interrupt = stop_on_interrupt;
    run = std::make_unique<sim::Run>(
        sim::parse_scenario("input: const:0\nsteps:\n  - wait-cycles: 3\n", "paced.yaml", ""), settings);
    run->attach(slow);
    result = std::async(std::launch::async, [this] { return run->execute(); });
    if (slow.in_pause.get_future().wait_for(kBound) != std::future_status::ready) ADD_FAILURE() << "the start-up pause never came";
  }
  ~PacedRun() {
    // However the test went, the run is let go and ends.
    run->resume();
    run->set_realtime(0);
    if (result.valid()) result.wait();
  }
};

TEST(PacedRun, ANewRatioPostedWorkAndAPauseTakeEffectInTheMiddleOfALongWait) {
  PacedRun paced;
  // Posted work runs while the firmware's pause is still being waited out.
  std::promise<uint64_t> ran;
  paced.run->post([&](sim::Run& r) { ran.set_value(r.now_ns()); });
  std::future<uint64_t> ran_at = ran.get_future();
  ASSERT_EQ(ran_at.wait_for(kBound), std::future_status::ready) << "posted work waited for the pause to end";

  // Paused in the middle of the wait: work posted meanwhile still runs, at the same instant.
  paced.run->pause();
  std::promise<uint64_t> ran_paused;
  paced.run->post([&](sim::Run& r) { ran_paused.set_value(r.now_ns()); });
  std::future<uint64_t> paused_at = ran_paused.get_future();
  ASSERT_EQ(paused_at.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(paused_at.get(), ran_at.get()) << "virtual time stood still";
  paced.run->resume();

  // As fast as the host can: the rest of the pause and the three cycles at once.
  paced.run->set_realtime(1e6);
  ASSERT_EQ(paced.result.wait_for(kBound), std::future_status::ready) << "the new ratio waited for the pause to end";
  const sim::RunResult r = paced.result.get();
  EXPECT_TRUE(r.passed()) << r.failure;
  EXPECT_EQ(r.report.cycles, 3u);
}

TEST(PacedRun, CtrlCTakenByAnotherThreadEndsALongWait) {
  sim::catch_interrupts();
  PacedRun paced(true);
  // The signal lands on this thread: the run's sleep is not cut short by it.
  pthread_kill(pthread_self(), SIGINT);
  ASSERT_EQ(paced.result.wait_for(kBound), std::future_status::ready) << "Ctrl-C waited for the pause to end";
  EXPECT_EQ(paced.result.get().end, sim::End::interrupted);
}

}  // namespace
