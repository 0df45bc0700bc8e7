// Wall-clock pacing and the interrupt flag.
#include "sim/realtime.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace sim {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

void on_signal(int) { interrupt_flag = 1; }

class Monotonic final : public WallClock {
 public:
  int64_t now_ns() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  bool sleep_until(int64_t at_ns) override {
    timespec until;
    until.tv_sec = at_ns / 1000000000;
    until.tv_nsec = at_ns % 1000000000;
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != EINTR;
  }
};

}  // namespace

WallClock& monotonic_clock() {
  static Monotonic clock;
  return clock;
}

void Pacer::start(uint64_t now_ns, int64_t wall_ns) {
  started_ = true;
  wall_start_ns_ = wall_ns;
  virtual_start_ns_ = now_ns;
  virtual_seen_ns_ = now_ns;
  accounted_ns_ = wall_ns;
}

bool Pacer::wait(uint64_t now_ns) {
  const int64_t wall = wall_.now_ns();
  if (!started_) {
    start(now_ns, wall);
    return true;
  }
  // A stretch the process was held for is left out of the count, as if it had not passed.
  const int64_t unaccounted = wall - accounted_ns_;
  if (unaccounted > kStopNs) wall_start_ns_ += unaccounted;
  accounted_ns_ = wall;
  virtual_seen_ns_ = now_ns;
  const int64_t due = wall_start_ns_ + static_cast<int64_t>(static_cast<double>(now_ns - virtual_start_ns_) / ratio_);
  if (due <= wall) return true;
  const int64_t until = due - wall > kSliceNs ? wall + kSliceNs : due;
  if (!wall_.sleep_until(until)) {
    accounted_ns_ = wall_.now_ns();  // cut short by a signal: the time slept so far was the pacer's
    return false;
  }
  // Slept, maybe far longer than asked (stopped meanwhile): the next look tells.
  accounted_ns_ = until;
  return until == due;
}

void Pacer::set_ratio(double ratio) {
  if (started_) {
    // Virtual time as far as the wall clock has brought it, never past where it has got to.
    const int64_t wall = wall_.now_ns();
    const double brought = static_cast<double>(wall - wall_start_ns_) * ratio_;
    const double got_to = static_cast<double>(virtual_seen_ns_ - virtual_start_ns_);
    virtual_start_ns_ += static_cast<uint64_t>(std::clamp(brought, 0.0, got_to));
    wall_start_ns_ = wall;
    accounted_ns_ = wall;
  }
  ratio_ = ratio;
}

void Pacer::hold() {
  if (held_at_ns_ < 0) held_at_ns_ = wall_.now_ns();
}

void Pacer::release() {
  if (held_at_ns_ < 0) return;
  const int64_t held = wall_.now_ns() - held_at_ns_;
  held_at_ns_ = -1;
  wall_start_ns_ += held;
  accounted_ns_ += held;
}

void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interrupt_flag != 0; }

}  // namespace sim
