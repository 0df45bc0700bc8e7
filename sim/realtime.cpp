// Wall-clock pacing and the interrupt flag.
#include "sim/realtime.h"

#include <cerrno>
#include <csignal>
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

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void Pacer::pace(uint64_t now_ns) {
  if (!started_) {
    started_ = true;
    wall_start_ns_ = monotonic_ns();
    virtual_start_ns_ = now_ns;
    return;
  }
  const double wall_ns = static_cast<double>(now_ns - virtual_start_ns_) / ratio_;
  const int64_t due = wall_start_ns_ + static_cast<int64_t>(wall_ns);
  if (due <= monotonic_ns()) return;
  timespec until;
  until.tv_sec = due / 1000000000;
  until.tv_nsec = due % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
    if (interrupt_flag) return;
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
