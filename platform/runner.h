// The program runner: what the core does from reset on. It starts USB and the serial port,
// calls the sketch's setup() once and then loop() and serialEventRun() for ever, until the
// simulation's stop condition: the board's stop time or a number of completed loop() calls,
// or until the board loses its power or restarts (board::Board::power()).
//
// The runner also carries the core's upload hook: 1200 baud with DTR low from the host
// restarts the board into its USB boot loader.
#pragma once

#include <cstdint>
#include <functional>

#include "board/board.h"

namespace platform {

struct RunLimits {
  uint64_t stop_at_ns = 10 * board::kNsPerSecond;  // virtual time the run ends at; must be finite
  uint64_t max_cycles = 0;                         // 0: no limit on loop() calls
};

struct RunReport {
  uint64_t power_up_ns = 0;         // when this run started from reset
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

// Runs the firmware on `hw` from power-up. The firmware's globals hold their power-up values
// only once per load of its image (see voltmon_power_up). `on_cycle` (optional) is called
// after every completed loop().
RunReport run(board::Board& hw, const RunLimits& limits,
              const std::function<void(uint64_t cycle, uint64_t now_ns)>& on_cycle = {});

// The firmware image's entry point, when firmware and platform are built as an image of their
// own that is loaded afresh for every power-up: run() on the given board.
using PowerUpEntry = void (*)(board::Board* hw, const RunLimits* limits,
                              const std::function<void(uint64_t, uint64_t)>* on_cycle, RunReport* report);
constexpr const char* kPowerUpSymbol = "voltmon_power_up";

}  // namespace platform
