// The runner of the core, on the simulated board.
#include "runner.h"

#include "Arduino.h"
#include "board_link.h"

namespace platform {

namespace {
// The core's upload hook: a host that sets the port to 1200 baud and drops DTR asks the
// board to restart into the chip's USB boot loader, so that a new image can be copied on.
constexpr uint32_t kBootLoaderTouchBaud = 1200;
}  // namespace

RunReport run(board::Board& hw, const RunLimits& limits,
              const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  RunReport report;
  attach_board(&hw);
  board::Clock& clock = hw.clock();
  clock.set_stop_at(limits.stop_at_ns);
  report.power_up_ns = clock.now_ns();
  try {
    hw.usb().set_line_state_listener([&hw](uint32_t baud, bool dtr) {
      if (baud == kBootLoaderTouchBaud && !dtr) hw.restart_into_boot_loader();
    });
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
    // The run's end, a power loss or a restart: the firmware has no destructors of its own,
    // unwinding through it is safe.
  }
  // Nothing of this run's code may be called once it is over (the caller may unload it).
  hw.usb().set_line_state_listener(nullptr);
  report.end_ns = clock.now_ns();
  return report;
}

}  // namespace platform

// The entry point of the firmware built as a loadable image (one load per power-up).
extern "C" void voltmon_power_up(board::Board* hw, const platform::RunLimits* limits,
                                 const std::function<void(uint64_t, uint64_t)>* on_cycle,
                                 platform::RunReport* report) {
  *report = platform::run(*hw, *limits, *on_cycle);
}
