// One run of the firmware on the simulated board, wired as the options say: the input
// signal, the host on the USB port, the panel on the bus and the display kit's memory; and
// the board's power over the run: every power-up starts the firmware from reset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/ssd1306_panel.h"
#include "platform/runner.h"
#include "capture/image.h"
#include "tools/options.h"
#include "sim/device_image.h"
#include "sim/pty_host.h"

namespace sim {

// What a whole run did, power-up by power-up.
struct RunResult {
  std::vector<platform::RunReport> power_ups;  // in time order; the first at 0
  uint64_t cycles = 0;                         // loop() calls that returned, over all power-ups
  uint64_t end_ns = 0;
  uint64_t boot_loader_ns = board::kNever;     // when the board last restarted into its boot loader
  bool ended_in_boot_loader = false;           // ... and stayed there to the end
};

class Simulation {
 public:
  // Throws UsageError if the input source cannot be built.
  explicit Simulation(const Options& options);

  board::Board& hw() { return board_; }
  board::Ssd1306Panel& panel() { return panel_; }
  board::ScriptedHost& host() { return host_; }
  bool panel_attached() const { return !options_.no_panel; }

  // Every byte the host receives, as it arrives (with --serial pty: what a client was given).
  void on_serial(std::function<void(const uint8_t*, size_t)> sink);
  // With --serial pty: the terminal's path (empty otherwise, and while the device is off the
  // bus), and the symbolic link kept pointing at it.
  std::string pty_path() const { return pty_ ? pty_->path() : std::string(); }
  std::string pty_link() const { return pty_ ? pty_->link() : std::string(); }
  PtyHost* pty() { return pty_.get(); }

  // Called after every frame transfer to the panel (a whole window of display data), with
  // the virtual time at its STOP; any number of listeners, in the order added.
  void add_frame_listener(std::function<void(uint64_t now_ns)> listener);
  // Board diagnostics (fatal platform errors and the like).
  void on_diagnostic(std::function<void(const char*)> sink) { board_.set_diagnostics(std::move(sink)); }
  // Called at every power-up after the first, with its virtual time.
  void on_power_up(std::function<void(uint64_t now_ns)> listener) { power_up_listener_ = std::move(listener); }

  // At `at_ns` the supply goes away for `off_ns`, then the board starts from reset. From the
  // boot loader too. Before run().
  void schedule_power_cycle(uint64_t at_ns, uint64_t off_ns);
  // At `at_ns` the host sets 1200 baud and drops DTR: the boot-loader touch. Before run().
  void schedule_touch_1200(uint64_t at_ns);

  // Runs the firmware from power-up to the end of the run, through every power cycle. Once.
  RunResult run(const std::function<void(uint64_t cycle, uint64_t now_ns)>& on_cycle = {});

  // One of the firmware's globals by name, in the image of the latest power-up (still there
  // after the run); nullptr before the run or if there is none.
  template <typename T>
  T* firmware_global(const char* name) const {
    return static_cast<T*>(image_.symbol(name));
  }

  // What the panel shows now (all dark with no panel attached).
  PanelImage screen() const;

 private:
  Options options_;
  board::Board board_;
  board::Ssd1306Panel panel_;
  board::ScriptedHost host_;
  std::unique_ptr<PtyHost> pty_;
  std::unique_ptr<board::AdcSource> input_;
  std::vector<std::function<void(uint64_t)>> frame_listeners_;
  std::function<void(uint64_t)> power_up_listener_;
  DeviceImage image_;
  uint64_t power_on_at_ns_ = 0;
  int power_cycles_pending_ = 0;
};

// "130 cycles in 10.000 s of virtual time, mean cycle 75.98 ms (start-up 1.552 s)", and with
// more than one power-up "; power-ups at 0.000 s, 2.600 s"; "; in the boot loader from T s".
std::string summary(const RunResult& result);

}  // namespace sim
