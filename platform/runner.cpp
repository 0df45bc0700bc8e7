// The runner of the core, on the simulated board.
#include "runner.h"

#include "Arduino.h"
#include "board_link.h"

namespace platform {

RunReport run(board::Board& hw, const RunLimits& limits,
              const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  RunReport report;
  attach_board(&hw);
  board::Clock& clock = hw.clock();
  clock.set_stop_at(limits.stop_at_ns);
  try {
    hw.usb().start();
    Serial.begin(115200);
    setup();
    report.setup_returned = true;
    report.setup_return_ns = clock.now_ns();
    report.last_cycle_end_ns = report.setup_return_ns;
    for (;;) {
      loop();
      serialEventRun();
      ++report.cycles;
      report.last_cycle_end_ns = clock.now_ns();
      if (on_cycle) on_cycle(report.cycles, report.last_cycle_end_ns);
      if (limits.max_cycles && report.cycles >= limits.max_cycles) break;
      if (clock.now_ns() >= limits.stop_at_ns) break;
    }
  } catch (const board::Stop&) {
    // The run's end: the firmware has no destructors of its own, unwinding through it is safe.
  }
  report.end_ns = clock.now_ns();
  return report;
}

}  // namespace platform
