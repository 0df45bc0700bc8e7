// Running against the wall clock: pacing virtual time and stopping on Ctrl-C.
#pragma once

#include <cstdint>

namespace sim {

// Keeps virtual time from running ahead of the wall clock: `ratio` virtual seconds per wall
// second, counted from the first call. A host too slow to keep up simply runs flat out.
class Pacer {
 public:
  explicit Pacer(double ratio) : ratio_(ratio) {}
  // Called whenever virtual time has moved; sleeps until the wall clock has caught up (a
  // signal cuts the sleep short).
  void pace(uint64_t now_ns);
  // Counts afresh from the next call, as after a wait that is not to be caught up.
  void restart() { started_ = false; }

 private:
  double ratio_;
  bool started_ = false;
  int64_t wall_start_ns_ = 0;
  uint64_t virtual_start_ns_ = 0;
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
