// The board's virtual clock: time in nanoseconds since power-up, with a queue of timed events.
//
// Time only moves when someone waits on the clock (a pause, a bus transfer, an ADC conversion,
// a blocked serial write). Events due while time moves run in time order, each at its own
// instant, so a run is the same on every host however fast it is. A run ends when time
// reaches the stop time: the clock then throws `board::Stop`, which the runner catches.
//
// Periodic work (an interrupt at a fixed interval, such as the USB service) is kept apart
// from the event queue: a run of it costs a comparison and a call, not a heap push and pop of
// a std::function. Its order among the events is exactly that of a one-off event which each
// run schedules for the next: due at the same instant, whatever was scheduled first runs first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "board/hook.h"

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

  // Periodic work: `work(context)` runs at `first_at_ns`, then every `interval_ns` (not 0).
  // Returns a handle for cancel_periodic() (the handle of cancelled work may be given again).
  using PeriodicWork = void (*)(void* context);
  int add_periodic(uint64_t first_at_ns, uint64_t interval_ns, PeriodicWork work, void* context);
  // The work no longer runs (a handle already cancelled, or unknown, is ignored).
  void cancel_periodic(int handle);
  // Idle work: its runs are left out until wake_periodic(), for work that knows each run
  // would do nothing (the USB service with nothing buffered). The clock still keeps its next
  // run and that run's place among the events as if every run had been made, so woken work
  // runs exactly where it would have run. Parking is done from within the work itself.
  void park_periodic(int handle);
  void wake_periodic(int handle);

  // Move time forward to `at_ns` (never backwards), running every event due on the way.
  // Throws Stop once the stop time is reached.
  //
  // Most moves (a bus transfer, a conversion, a pause) reach nothing that is due: time only
  // moves and the pacer hears of it. That is done here without a call; everything else
  // (something due on the way, the stop time reached, the clock stopped) goes the whole way.
  // Parked work needs nothing here either: its runs pass lazily (see pass_parked).
  void advance_to(uint64_t at_ns) {
    const uint64_t target = at_ns > now_ns_ ? at_ns : now_ns_;
    if (target >= horizon_ns_) return advance_through(at_ns);
    now_ns_ = target;
    passed_seq_ = kNever;
    if (pacer_) pacer_(now_ns_);
  }
  void advance(uint64_t ns) { advance_to(now_ns_ + ns); }

  // The first instant at which something is due: the next event or periodic run, or the stop
  // time (0 once stopped). Moving time to any instant before it runs nothing; a bus transfer
  // that ends before it can be carried out at once.
  uint64_t horizon_ns() const { return horizon_ns_; }

  // The run ends when time reaches this instant; kNever by default.
  void set_stop_at(uint64_t at_ns) {
    stop_at_ns_ = at_ns;
    update_horizon();
  }
  uint64_t stop_at_ns() const { return stop_at_ns_; }
  bool stopped() const { return stopped_; }

  // Optional hook called whenever time has moved (for pacing against the wall clock): a
  // function and what it is called with (it is called on every move), or any callable.
  using Pacer = Hook<uint64_t>::Function;
  void set_pacer(Pacer pacer, void* context) { pacer_.set(pacer, context); }
  void set_pacer(std::function<void(uint64_t now_ns)> pacer) { pacer_.set(std::move(pacer)); }

 private:
  struct Pending {
    uint64_t at_ns;
    uint64_t seq;  // keeps events of the same instant in the order they were scheduled
    Event event;
  };
  struct Periodic {
    uint64_t at_ns;  // the next run
    uint64_t seq;    // as if that run had been scheduled when the previous one ran
    uint64_t interval_ns;
    PeriodicWork work;  // nullptr once cancelled
    void* context;
    bool parked;        // its runs left out for now
  };
  // The order of everything due: by time, then by place in the order of scheduling.
  static bool before(uint64_t at_a, uint64_t seq_a, uint64_t at_b, uint64_t seq_b) {
    return at_a != at_b ? at_a < at_b : seq_a < seq_b;
  }
  static bool later(const Pending& a, const Pending& b);
  // The periodic work of a handle; nullptr for a handle never given.
  Periodic* periodic_at(int handle);
  // The general move of time: every event and periodic run due on the way, then the stop.
  void advance_through(uint64_t at_ns);
  // Finds the periodic work due first (by time, then order of scheduling) and the instant at
  // which anything is due next.
  void find_next_due();
  // The first instant advance_to() cannot simply move to: the next thing due or the stop.
  void update_horizon() { horizon_ns_ = stopped_ ? 0 : std::min(next_due_ns_, stop_at_ns_); }
  // Parked work's runs that come before the point the clock has passed (the instant now_ns_
  // and, at that instant, what was scheduled before passed_seq_): each passes as a run would
  // (its next run and place move on). This is done lazily, only before anything takes a place
  // in the order (take_seq) and when work is woken: runs left out schedule nothing, so runs
  // passed together once look to everything scheduled before and after exactly as runs passed
  // one by one, as long as nothing else took a place meanwhile.
  void pass_parked();
  // The next place in the order of scheduling, with parked work brought up to date first.
  uint64_t take_seq() {
    if (parked_) pass_parked();
    return next_seq_++;
  }

  uint64_t now_ns_ = 0;
  uint64_t stop_at_ns_ = kNever;
  uint64_t next_seq_ = 0;
  bool stopped_ = false;
  std::vector<Pending> queue_;  // a min-heap on (at_ns, seq)
  std::vector<Periodic> periodic_;
  Periodic* first_periodic_ = nullptr;  // nullptr when no periodic work is left to run
  int parked_ = 0;                      // parked work, of all periodic work
  uint64_t next_due_ns_ = kNever;         // the earliest event or periodic run
  uint64_t horizon_ns_ = kNever;          // min(next_due_ns_, stop_at_ns_), 0 once stopped
  // With now_ns_, the point the clock has passed (see pass_parked): the place of the event or
  // run being carried out at now_ns_ (or the one a Stop ended), kNever once time has moved.
  uint64_t passed_seq_ = kNever;
  Hook<uint64_t> pacer_;
};

}  // namespace board
