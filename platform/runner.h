// The program runner: what the core does from reset on. It starts USB and the serial port,
// calls the sketch's setup() once and then loop() and serialEventRun() for ever, until the
// simulation's stop condition: the board's stop time or a number of completed loop() calls.
#pragma once

#include <cstdint>
#include <functional>

#include "board/board.h"

namespace platform {

struct RunLimits {
  uint64_t stop_at_ns = 10 * board::kNsPerSecond;  // virtual time from power-up; must be finite
  uint64_t max_cycles = 0;                         // 0: no limit on loop() calls
};

struct RunReport {
  bool setup_returned = false;
  uint64_t cycles = 0;              // loop() calls that returned
  uint64_t setup_return_ns = 0;     // when setup() returned (first cycle starts)
  uint64_t last_cycle_end_ns = 0;   // when the last counted loop() returned
  uint64_t end_ns = 0;              // virtual time at the end of the run
  // Mean time from one cycle's start to the next; 0 before the first cycle has returned.
  double mean_cycle_ns() const {
    return cycles ? static_cast<double>(last_cycle_end_ns - setup_return_ns) / static_cast<double>(cycles) : 0.0;
  }
};

// Runs the firmware on `hw` from power-up. Once per process, like the firmware's globals.
// `on_cycle` (optional) is called after every completed loop().
RunReport run(board::Board& hw, const RunLimits& limits,
              const std::function<void(uint64_t cycle, uint64_t now_ns)>& on_cycle = {});

}  // namespace platform
