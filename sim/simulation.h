// One run of the firmware on the simulated board, wired as the options say: the input
// signal, the host on the USB port, the panel on the bus and the display kit's memory.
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
#include "sim/pty_host.h"

namespace sim {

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
  // With --serial pty: the terminal's path (empty otherwise).
  std::string pty_path() const { return pty_ ? pty_->path() : std::string(); }

  // Called after every frame transfer to the panel (a whole window of display data), with
  // the virtual time at its STOP; any number of listeners, in the order added.
  void add_frame_listener(std::function<void(uint64_t now_ns)> listener);
  // Board diagnostics (fatal platform errors and the like).
  void on_diagnostic(std::function<void(const char*)> sink) { board_.set_diagnostics(std::move(sink)); }

  // Runs the firmware from power-up; once per process.
  platform::RunReport run(const std::function<void(uint64_t, uint64_t)>& on_cycle = {});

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
};

// "130 cycles in 10.000 s of virtual time, mean cycle 75.98 ms"
std::string summary(const platform::RunReport& report);

}  // namespace sim
