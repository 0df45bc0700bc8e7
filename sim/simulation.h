// The simulated board wired for one run: the signal at GPIO26, the host on the USB port (a
// controllable PC, or a pseudo-terminal), the panel on the bus and the display kit's memory;
// and the board's power over the run: every power-up starts the firmware from reset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/hook.h"
#include "board/ssd1306_panel.h"
#include "capture/image.h"
#include "platform/runner.h"
#include "sim/device_image.h"
#include "sim/pty_host.h"
#include "sim/scenario.h"

namespace sim {

// A PC whose state is set as the run goes (by scenario steps or commands).
class ControlledHost final : public board::UsbHost {
 public:
  explicit ControlledHost(HostState state) : state_(state) {}
  void set_state(HostState state) { state_ = state; }
  const HostState& state() const { return state_; }
  // Whoever takes the bytes the host reads: a function and what it is called with (the run's
  // every write goes through it), or any callable.
  using Sink = board::Hook<const uint8_t*, size_t>::Function;
  void set_sink(Sink sink, void* context) { sink_.set(sink, context); }
  void set_sink(std::function<void(const uint8_t*, size_t)> sink) { sink_.set(std::move(sink)); }

  bool attached(uint64_t) override { return state_.attached; }
  bool port_open(uint64_t) override { return state_.attached && state_.port_open; }
  bool ready(uint64_t) override { return state_.attached && state_.port_open; }
  size_t receive(const uint8_t* data, size_t length, uint64_t) override {
    return state_.attached && state_.port_open ? take(data, length) : 0;
  }
  size_t offer(const uint8_t* data, size_t length, uint64_t, bool& ready) override {
    ready = state_.attached && state_.port_open;
    return ready ? take(data, length) : 0;
  }
  bool queries_change_nothing() const override { return true; }

 private:
  // The bytes of a ready host: all taken while it reads.
  size_t take(const uint8_t* data, size_t length) {
    if (!state_.reading) return 0;
    if (sink_) sink_(data, length);
    return length;
  }
  HostState state_;
  board::Hook<const uint8_t*, size_t> sink_;
};

struct Wiring {
  std::string input = "demo";  // an --input SOURCE text
  std::string input_dir;       // where relative csv: and counts: files are (empty: here)
  HostState host;              // at power-up
  bool serial_pty = false;     // the port as a pseudo-terminal (the host is its client)
  bool no_panel = false;
  bool no_display_memory = false;
  uint64_t chip_id = board::Board::kDefaultChipId;  // the USB serial number shows it
  std::string pty_link;        // with a pseudo-terminal: the link kept pointing at it ("": none)
  bool wait_for_host = false;  // with a pseudo-terminal: every power-up waits for a client
  board::AdcErrorSettings adc;  // the converter's errors at power-up
  uint64_t adc_seed = board::kDefaultAdcSeed;
};

// What the firmware did over a run, power-up by power-up.
struct PowerUps {
  std::vector<platform::RunReport> runs;    // in time order; the first at power-up
  uint64_t boot_loader_ns = board::kNever;  // when the board last restarted into its boot loader
  bool ended_in_boot_loader = false;        // ... and stayed there to the end of the run
  uint64_t end_ns = 0;                      // the run's end (the power may be off then)
  // All of them as one: cycles over every power-up, the first's start-up, the last's end.
  platform::RunReport combined() const;
  // Mean cycle period over every power-up's cycles; 0 before the first cycle.
  double mean_cycle_ns() const;
};

class Simulation {
 public:
  // Throws UsageError if the input source cannot be built or the pseudo-terminal made.
  explicit Simulation(const Wiring& wiring);

  board::Board& hw() { return board_; }
  board::Ssd1306Panel& panel() { return panel_; }
  const board::Ssd1306Panel& panel() const { return panel_; }
  ControlledHost& host() { return host_; }

  // Every byte the host receives, as it arrives (with a pseudo-terminal: what a client was given).
  void on_serial(std::function<void(const uint8_t*, size_t)> sink);
  // The same as a function and its context, called without a callable in between.
  void on_serial(ControlledHost::Sink sink, void* context);
  // With a pseudo-terminal: its path (empty otherwise, and while the device is off the bus),
  // and the link kept pointing at it.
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

  // A new signal at GPIO26 from now on.
  void set_input(std::unique_ptr<board::AdcSource> source);

  // At `at_ns` (now or later) the supply goes away for `off_ns`, then the board starts from
  // reset; from the boot loader too. Overlapping cycles end when the last of them says.
  void schedule_power_cycle(uint64_t at_ns, uint64_t off_ns);
  // At `at_ns` (now or later) the host sets 1200 baud and drops DTR: the boot-loader touch.
  void schedule_touch_1200(uint64_t at_ns);
  // Asked when the board has restarted into its boot loader: whether something still to
  // come (a later scenario step) may power it up again. Power cycles scheduled here count
  // without it.
  void set_power_up_ahead(std::function<bool()> ahead) { power_up_ahead_ = std::move(ahead); }

  // Runs the firmware from power-up to the end of the run, through every power cycle; once.
  // The run ends at the limits, when a Stop is thrown at it other than by a power cycle or
  // restart (a scenario's end), or in the boot loader with nothing ahead to power it up.
  PowerUps run(const platform::RunLimits& limits, const std::function<void(uint64_t, uint64_t)>& on_cycle = {});

  // One of the firmware's globals by name, in the image of the latest power-up (still there
  // after the run); nullptr before the run or if there is none.
  template <typename T>
  T* firmware_global(const char* name) const {
    return static_cast<T*>(image_.symbol(name));
  }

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
  std::function<void(uint64_t)> power_up_listener_;
  std::function<bool()> power_up_ahead_;
  DeviceImage image_;
  uint64_t power_on_at_ns_ = 0;
  int power_cycles_pending_ = 0;
};

// "130 cycles in 10.000 s of virtual time, mean cycle 75.98 ms (start-up 1.550 s)", and with
// more than one power-up "; power-ups at 0.000 s, 2.600 s"; "; in the boot loader from T s".
std::string summary(const PowerUps& power);

}  // namespace sim
