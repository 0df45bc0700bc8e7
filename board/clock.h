// The board's virtual clock: time in nanoseconds since power-up, with a queue of timed events.
//
// Time only moves when someone waits on the clock (a pause, a bus transfer, an ADC conversion,
// a blocked serial write). Events due while time moves run in time order, each at its own
// instant, so a run is the same on every host however fast it is. A run ends when time
// reaches the stop time: the clock then throws `board::Stop`, which the runner catches.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace board {

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr uint64_t kNsPerSecond = 1000 * kNsPerMs;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Thrown by the clock when the run's stop time is reached, and by the runner when the run's
// last cycle is done. Carries nothing: the board's state tells what happened.
struct Stop {};

class Clock {
 public:
  using Event = std::function<void()>;

  uint64_t now_ns() const { return now_ns_; }
  uint64_t now_us() const { return now_ns_ / kNsPerUs; }

  // Run `event` when virtual time reaches `at_ns` (at once in the next advance if it is due).
  void schedule(uint64_t at_ns, Event event);

  // Move time forward to `at_ns` (never backwards), running every event due on the way.
  // Throws Stop once the stop time is reached.
  void advance_to(uint64_t at_ns);
  void advance(uint64_t ns) { advance_to(now_ns_ + ns); }

  // The run ends when time reaches this instant; kNever by default.
  void set_stop_at(uint64_t at_ns) { stop_at_ns_ = at_ns; }
  uint64_t stop_at_ns() const { return stop_at_ns_; }
  bool stopped() const { return stopped_; }

  // Optional hook called whenever time has moved (for pacing against the wall clock).
  void set_pacer(std::function<void(uint64_t now_ns)> pacer) { pacer_ = std::move(pacer); }

 private:
  struct Pending {
    uint64_t at_ns;
    uint64_t seq;  // keeps events of the same instant in the order they were scheduled
    Event event;
  };
  static bool later(const Pending& a, const Pending& b);

  uint64_t now_ns_ = 0;
  uint64_t stop_at_ns_ = kNever;
  uint64_t next_seq_ = 0;
  bool stopped_ = false;
  std::vector<Pending> queue_;  // a min-heap on (at_ns, seq)
  std::function<void(uint64_t)> pacer_;
};

}  // namespace board
