// Pacing against the wall clock, on a wall clock of the test's own: the ratio kept over a
// run, waits cut into slices, a slow host catching up, and wall time the process was held for
// (a debugger, SIGSTOP, a pause) not caught up afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/realtime.h"

namespace {

constexpr int64_t kMs = 1000000;

// Time passes only when the pacer sleeps or the test says so. A sleep may be made to overrun
// (the process stopped while it slept, or kept waiting for a processor after it). The
// thread's runnable time grows by what the test says it ran or waited to run.
struct TestWall : sim::WallClock {
  int64_t now = 1000 * kMs;
  int64_t overrun_next_sleep = 0;
  bool overrun_runnable = false;
  int64_t runnable = 0;
  bool knows_runnable = true;
  std::vector<int64_t> sleeps;  // how long each sleep was asked to be
  int64_t now_ns() override { return now; }
  bool sleep_until(int64_t at_ns) override {
    sleeps.push_back(at_ns - now);
    now = std::max(now, at_ns) + overrun_next_sleep;
    if (overrun_runnable) runnable += overrun_next_sleep;
    overrun_next_sleep = 0;
    return true;
  }
  int64_t runnable_ns() override { return knows_runnable ? runnable : -1; }
};

// Waits until caught up; the number of slices it took.
int wait_through(sim::Pacer& pacer, uint64_t virtual_ns) {
  int slices = 1;
  while (!pacer.wait(virtual_ns)) ++slices;
  return slices;
}

TEST(Pacer, KeepsTheRatioInSlicesOfAtMostFiftyMilliseconds) {
  for (const double ratio : {0.01, 1.0, 1e6}) {
    SCOPED_TRACE(ratio);
    TestWall wall;
    sim::Pacer pacer(ratio, wall);
    const int64_t start = wall.now;
    wait_through(pacer, 0);
    // Forty moves of 25 ms, as a cycle's bus transfers and pause make them.
    for (uint64_t v = 25 * kMs; v <= 1000 * kMs; v += 25 * kMs) wait_through(pacer, v);
    EXPECT_EQ(wall.now - start, static_cast<int64_t>(1000 * kMs / ratio)) << "the wall clock at 1 s of virtual time";
    for (const int64_t s : wall.sleeps) EXPECT_LE(s, sim::Pacer::kSliceNs);
  }
}

TEST(Pacer, ASlowHostCatchesUpButTimeTheProcessWasHeldIsNotCaughtUp) {
  // How long the process spends between moves of virtual time, and where: in its own work or
  // waiting for a processor (a slow host), or held (stopped, or blocked in a system call),
  // between two moves or in the middle of the pacer's own sleep.
  struct Case {
    const char* what;
    int64_t busy_ns;     // between two moves
    int64_t overrun_ns;  // a sleep overrun
    bool runnable;       // that time was spent running or ready to run
    bool stats;          // the system tells the thread's runnable time
    bool caught_up;
  };
  const Case cases[] = {
      {"a slow host's 150 ms of work", 150 * kMs, 0, true, true, true},
      {"a hiccup of 150 ms in a sleep", 0, 150 * kMs, true, true, true},
      {"3 s of work", 3000 * kMs, 0, true, true, true},
      {"3 s waiting for a processor after a sleep", 0, 3000 * kMs, true, true, true},
      {"held 3 s at a breakpoint between moves", 3000 * kMs, 0, false, true, false},
      {"stopped 3 s by SIGSTOP while sleeping", 0, 3000 * kMs, false, true, false},
      {"held 3 s, the system not saying why", 3000 * kMs, 0, true, false, false},
      {"stopped 3 s while sleeping, the system not saying why", 0, 3000 * kMs, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestWall wall;
    wall.knows_runnable = c.stats;
    sim::Pacer pacer(1.0, wall);
    const int64_t start = wall.now;
    wait_through(pacer, 0);
    wait_through(pacer, 100 * kMs);  // a move of 100 ms: one 50 ms slice, then the rest
    wall.now += c.busy_ns;
    if (c.runnable) wall.runnable += c.busy_ns;
    wall.overrun_next_sleep = c.overrun_ns;
    wall.overrun_runnable = c.runnable;
    wait_through(pacer, 200 * kMs);
    // Then a second of moves as fast as the host can: caught up, they come without a sleep
    // until the wall clock has got there; otherwise each at its due time after the stop.
    const size_t sleeps_before = wall.sleeps.size();
    for (uint64_t v = 225 * kMs; v <= 1200 * kMs; v += 25 * kMs) wait_through(pacer, v);
    // Caught up, the run ends at 1.2 s of wall time, or when the delay ended if that was later
    // (a delay between moves begins at 100 ms, one in a sleep after its first slice, at 150 ms).
    const int64_t delay_end = c.busy_ns ? 100 * kMs + c.busy_ns : 150 * kMs + c.overrun_ns;
    EXPECT_EQ(wall.now - start, c.caught_up ? std::max(1200 * kMs, delay_end) : 1200 * kMs + c.busy_ns + c.overrun_ns);
    if (c.caught_up) {
      EXPECT_LT(wall.sleeps.size() - sleeps_before, 40u) << "the first moves after the delay came at once";
    } else {
      EXPECT_EQ(wall.sleeps.size() - sleeps_before, 40u) << "every move after the stop waited for its time";
    }
  }
}

TEST(Pacer, ANewRatioTakesOverTheRestOfAWaitFromWhereTheWallClockHasBroughtIt) {
  TestWall wall;
  sim::Pacer pacer(0.01, wall);
  wait_through(pacer, 0);
  const int64_t start = wall.now;
  // A pause of 1 s in the firmware at a ratio of 0.01 is 100 s of wall time; 0.5 s of wall
  // time into it (5 ms of virtual time), the ratio goes to 1000.
  for (int slice = 0; slice < 10; ++slice) ASSERT_FALSE(pacer.wait(1000 * kMs));
  EXPECT_EQ(wall.now - start, 500 * kMs);
  pacer.set_ratio(1000);
  wait_through(pacer, 1000 * kMs);
  EXPECT_EQ(wall.now - start, 500 * kMs + 995 * kMs / 1000);
  // And back to 1: from the virtual instant reached, not from the run's start.
  pacer.set_ratio(1);
  wait_through(pacer, 1100 * kMs);
  EXPECT_EQ(wall.now - start, 500 * kMs + 995 * kMs / 1000 + 100 * kMs);

  // A host behind its time does not carry that debt into the new ratio.
  wall.now += 150 * kMs;  // busy: 50 ms behind when 100 ms more have passed in virtual time
  wait_through(pacer, 1200 * kMs);
  const int64_t behind_at = wall.now;
  pacer.set_ratio(0.5);
  wait_through(pacer, 1300 * kMs);
  EXPECT_EQ(wall.now - behind_at, 200 * kMs);
}

TEST(Pacer, TheWallTimeHeldIsNotCaughtUpInTheMiddleOfAWaitOrBetweenWaits) {
  for (const bool mid_wait : {true, false}) {
    SCOPED_TRACE(mid_wait ? "held in the middle of a wait" : "held between waits");
    TestWall wall;
    sim::Pacer pacer(1.0, wall);
    wait_through(pacer, 0);
    const int64_t start = wall.now;
    if (mid_wait) {
      ASSERT_FALSE(pacer.wait(200 * kMs));  // one slice of four
    }
    pacer.hold();
    wall.now += 100 * kMs;  // short of a stop: only the hold says it is not to be caught up
    pacer.release();
    wait_through(pacer, 200 * kMs);
    EXPECT_EQ(wall.now - start, 300 * kMs);
  }
}

}  // namespace
