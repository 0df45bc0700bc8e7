// Running against the wall clock: pacing virtual time and stopping on Ctrl-C.
#pragma once

#include <cstdint>

namespace sim {

// The ratios of virtual to wall time a run can be paced at (0 besides: as fast as possible),
// from the command line and from the web view alike.
constexpr double kSlowestRatio = 0.01;
constexpr double kFastestRatio = 1e6;

// The wall clock as the pacer sees it: read, and slept on until an instant (a test gives a
// clock of its own, so that the pacing can be checked without waiting for it).
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual int64_t now_ns() = 0;  // monotonic
  // Returns at `at_ns` or later; false if a signal cut the sleep short.
  virtual bool sleep_until(int64_t at_ns) = 0;
  // The time the calling thread has spent running or ready to run (waiting for a processor)
  // so far, or -1 if the system does not say.
  virtual int64_t runnable_ns() { return -1; }
};
WallClock& monotonic_clock();

// Keeps virtual time from running ahead of the wall clock: `ratio` virtual seconds per wall
// second, counted from the first wait. A host too slow to keep up runs flat out until it has
// caught up, so the average ratio holds where the host can keep it.
//
// Wall time the process did not spend running is not caught up: held by a debugger, stopped
// by SIGSTOP, waiting in a system call for a client, or paused (hold). It is told from a slow
// host by its length, more than kStopNs of wall time between two looks at the clock that the
// pacer did not sleep away itself, and, where the system says how long the thread ran or
// waited for a processor, by that: a busy machine that kept the simulation waiting for a
// processor is a slow host, and its time is caught up.
class Pacer {
 public:
  static constexpr int64_t kSliceNs = 50'000'000;   // the longest sleep between two looks
  static constexpr int64_t kStopNs = 200'000'000;   // longer unaccounted for: the process was held

  explicit Pacer(double ratio, WallClock& wall = monotonic_clock()) : ratio_(ratio), wall_(wall) {}
  double ratio() const { return ratio_; }

  // Waits until the wall clock has caught up with virtual time `now_ns`, but one slice at
  // most: true once it has (at once when the host is behind), false after a slice or a
  // signal, for the caller to look at what came meanwhile and call again.
  bool wait(uint64_t now_ns);
  // From now on `ratio`, counted from the virtual instant the wall clock has reached (or the
  // latest virtual time, if the host is behind): the rest of a wait goes at the new ratio.
  void set_ratio(double ratio);
  // Virtual time stands still from hold() to release(); that wall time is not caught up.
  void hold();
  void release();
  // Counts afresh from the next wait, as after a wait that is not to be caught up.
  void restart() { started_ = false; }

 private:
  void start(uint64_t now_ns, int64_t wall_ns);

  double ratio_;
  WallClock& wall_;
  bool started_ = false;
  int64_t wall_start_ns_ = 0;     // the wall instant at which virtual_start_ns_ was due
  uint64_t virtual_start_ns_ = 0;
  uint64_t virtual_seen_ns_ = 0;  // the latest virtual time waited for
  int64_t accounted_ns_ = 0;      // the wall time the pacer has accounted for: its last look or the end of its last sleep
  int64_t held_at_ns_ = -1;       // when hold() was called (-1: not held)
  // Since the wall instant checkpoint_ns_: the thread's runnable time then, and how long the
  // pacer has meant to sleep since.
  int64_t checkpoint_ns_ = 0;
  int64_t checkpoint_runnable_ns_ = -1;
  int64_t slept_ns_ = 0;
  void checkpoint(int64_t wall_ns);
  // Of `unaccounted` wall time up to `wall_ns`, what the thread spent neither running nor ready to.
  int64_t held_for(int64_t wall_ns, int64_t unaccounted);
};

// SIGINT, SIGTERM and SIGHUP only raise a flag from now on; the run looks at it as time moves.
void catch_interrupts();
bool interrupted();
// The first of them that arrived (0: none), and how many have arrived.
int interrupt_signal();
unsigned interrupts();
// The exit status of a program ended by that signal, as a shell reports it (128 + its number;
// 0: none arrived).
int interrupted_status();

}  // namespace sim
