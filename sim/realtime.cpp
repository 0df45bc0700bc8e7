// Wall-clock pacing and the interrupt flag.
#include "sim/realtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace sim {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;    // the number of the first signal
volatile std::sig_atomic_t interrupt_count = 0;

void on_signal(int number) {
  if (!interrupt_flag) interrupt_flag = number;
  interrupt_count = interrupt_count + 1;
}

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
  int64_t runnable_ns() override {
    // The scheduler's statistics of this thread: time on a processor, time waiting for one.
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[96];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    unsigned long long on_cpu = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &on_cpu, &waiting) != 2) return -1;
    return static_cast<int64_t>(on_cpu + waiting);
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
  checkpoint(wall_ns);
}

void Pacer::checkpoint(int64_t wall_ns) {
  checkpoint_ns_ = wall_ns;
  checkpoint_runnable_ns_ = wall_.runnable_ns();
  slept_ns_ = 0;
}

int64_t Pacer::held_for(int64_t wall_ns, int64_t unaccounted) {
  const int64_t runnable = wall_.runnable_ns();
  if (runnable < 0 || checkpoint_runnable_ns_ < 0) return unaccounted;  // the length alone tells
  // Since the checkpoint: wall time less the time run or waited for a processor, and less the
  // pacer's own sleeps.
  const int64_t off = wall_ns - checkpoint_ns_ - (runnable - checkpoint_runnable_ns_) - slept_ns_;
  return std::min(unaccounted, off);
}

bool Pacer::wait(uint64_t now_ns) {
  const int64_t wall = wall_.now_ns();
  if (!started_) {
    start(now_ns, wall);
    return true;
  }
  // A stretch the process was held for is left out of the count, as if it had not passed.
  const int64_t unaccounted = wall - accounted_ns_;
  if (unaccounted > kStopNs) {
    const int64_t held = held_for(wall, unaccounted);
    if (held > 0) wall_start_ns_ += held;
    checkpoint(wall);
  }
  accounted_ns_ = wall;
  virtual_seen_ns_ = now_ns;
  const int64_t due = wall_start_ns_ + static_cast<int64_t>(static_cast<double>(now_ns - virtual_start_ns_) / ratio_);
  if (due <= wall) return true;
  const int64_t until = due - wall > kSliceNs ? wall + kSliceNs : due;
  checkpoint(wall);
  if (!wall_.sleep_until(until)) {
    accounted_ns_ = wall_.now_ns();  // cut short by a signal: the time slept so far was the pacer's
    slept_ns_ = accounted_ns_ - wall;
    return false;
  }
  // Slept, maybe far longer than asked (stopped meanwhile): the next look tells.
  accounted_ns_ = until;
  slept_ns_ = until - wall;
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
  if (started_) checkpoint(wall_.now_ns());  // the pause is accounted for: not to be told again
}

void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigfillset(&action.sa_mask);  // one handler at a time: the count and the first number agree
  // Ctrl-C, a kill and the terminal closing all ask the same: end now, outputs written.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current = {};
    // A hang-up ignored by whoever started the program (nohup) stays ignored.
    if (number == SIGHUP && sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
  }
}

bool interrupted() { return interrupt_flag != 0; }

int interrupt_signal() { return interrupt_flag; }

unsigned interrupts() { return static_cast<unsigned>(interrupt_count); }

int interrupted_status() { return interrupt_flag ? 128 + interrupt_flag : 0; }

}  // namespace sim
