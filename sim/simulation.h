// The simulated board wired for one run: the signal at GPIO26, the host on the USB port (a
// controllable PC, or a pseudo-terminal), the panel on the bus and the display kit's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/ssd1306_panel.h"
#include "capture/image.h"
#include "platform/runner.h"
#include "sim/pty_host.h"
#include "sim/scenario.h"

namespace sim {

// A PC whose state is set as the run goes (by scenario steps or commands).
class ControlledHost : public board::UsbHost {
 public:
  explicit ControlledHost(HostState state) : state_(state) {}
  void set_state(HostState state) { state_ = state; }
  const HostState& state() const { return state_; }
  void set_sink(std::function<void(const uint8_t*, size_t)> sink) { sink_ = std::move(sink); }

  bool attached(uint64_t) override { return state_.attached; }
  bool port_open(uint64_t) override { return state_.attached && state_.port_open; }
  size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) override;

 private:
  HostState state_;
  std::function<void(const uint8_t*, size_t)> sink_;
};

struct Wiring {
  std::string input = "demo";  // an --input SOURCE text
  std::string input_dir;       // where relative csv: and counts: files are (empty: here)
  HostState host;              // at power-up
  bool serial_pty = false;     // the port as a pseudo-terminal (the host is its client)
  bool no_panel = false;
  bool no_display_memory = false;
};

class Simulation {
 public:
  // Throws UsageError if the input source cannot be built.
  explicit Simulation(const Wiring& wiring);

  board::Board& hw() { return board_; }
  board::Ssd1306Panel& panel() { return panel_; }
  const board::Ssd1306Panel& panel() const { return panel_; }
  ControlledHost& host() { return host_; }
  bool panel_attached() const { return !wiring_.no_panel; }

  // Every byte the host receives, as it arrives (with a pseudo-terminal: what a client was given).
  void on_serial(std::function<void(const uint8_t*, size_t)> sink);
  // With a pseudo-terminal: its path (empty otherwise).
  std::string pty_path() const { return pty_ ? pty_->path() : std::string(); }

  // Called after every frame transfer to the panel (a whole window of display data), with
  // the virtual time at its STOP; any number of listeners, in the order added.
  void add_frame_listener(std::function<void(uint64_t now_ns)> listener);
  // Board diagnostics (fatal platform errors and the like).
  void on_diagnostic(std::function<void(const char*)> sink) { board_.set_diagnostics(std::move(sink)); }

  // A new signal at GPIO26 from now on.
  void set_input(std::unique_ptr<board::AdcSource> source);

  // Runs the firmware from power-up; once per process.
  platform::RunReport run(const platform::RunLimits& limits,
                          const std::function<void(uint64_t, uint64_t)>& on_cycle = {});

  // What the panel shows now (all dark with no panel attached).
  PanelImage screen() const;

 private:
  Wiring wiring_;
  board::Board board_;
  board::Ssd1306Panel panel_;
  ControlledHost host_;
  std::unique_ptr<PtyHost> pty_;
  std::unique_ptr<board::AdcSource> input_;
  std::vector<std::unique_ptr<board::AdcSource>> retired_;  // earlier inputs (a step may hold one)
  std::vector<std::function<void(uint64_t)>> frame_listeners_;
};

// "130 cycles in 10.000 s of virtual time, mean cycle 75.98 ms (start-up 1.550 s)"
std::string summary(const platform::RunReport& report);

}  // namespace sim
