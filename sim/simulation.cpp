// Wiring of the simulated board for one run, and the run through the board's power-ups.
#include "sim/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/inputs.h"
#include "sim/usb_info.h"

namespace sim {

namespace {
constexpr uint8_t kPanelAddress = 0x3C;
constexpr int kSignalInput = 0;  // GPIO26
constexpr uint32_t kTouchBaud = 1200;

board::ScriptedHost::State host_at_power_up(HostMode mode) {
  switch (mode) {
    case HostMode::none: return {false, false, false};
    case HostMode::opens_at: return {true, false, false};
    default: return {true, true, true};
  }
}
}  // namespace

Simulation::Simulation(const Options& options)
    : options_(options), host_(host_at_power_up(options.host)), input_(make_input(options.input)) {
  host_.keep_received(false);
  if (options.host == HostMode::opens_at) host_.change_at(ns_of(options.host_at_seconds), {true, true, true});
  if (options.host == HostMode::stops_reading_at)
    host_.change_at(ns_of(options.host_at_seconds), {true, true, false});
  board_.set_chip_id(options.chip_id);
  if (options.serial_pty()) {
    pty_ = std::make_unique<PtyHost>(options.pty_link.empty() ? serial_by_id_name(board_.usb().descriptors())
                                                               : options.pty_link,
                                     options.wait_for_host);
    // The boot-loader touch as a client makes it: 1200 baud set, then the port closed.
    pty_->on_line_state([this](uint32_t baud, bool dtr) { board_.usb().host_line_state(baud, dtr); });
    board_.usb().connect_host(pty_.get());
  } else if (options.host != HostMode::none) {
    board_.usb().connect_host(&host_);
  }
  board_.adc().connect(kSignalInput, input_.get());
  if (!options.no_panel) board_.i2c().attach(kPanelAddress, &panel_);
  board_.set_allocation_fails(options.no_display_memory);
  for (double at : options.power_cycle_at) schedule_power_cycle(ns_of(at), ns_of(options.power_off_seconds));
}

void Simulation::on_serial(std::function<void(const uint8_t*, size_t)> sink) {
  if (pty_)
    pty_->set_sink(std::move(sink));
  else
    host_.set_sink(std::move(sink));
}

void Simulation::add_frame_listener(std::function<void(uint64_t)> listener) {
  if (frame_listeners_.empty())
    panel_.set_frame_listener([this] {
      const uint64_t now = board_.clock().now_ns();
      for (const auto& each : frame_listeners_) each(now);
    });
  frame_listeners_.push_back(std::move(listener));
}

void Simulation::schedule_power_cycle(uint64_t at_ns, uint64_t off_ns) {
  ++power_cycles_pending_;
  board_.clock().schedule(at_ns, [this, off_ns] {
    --power_cycles_pending_;
    // Overlapping cycles: the supply comes back when the last of them says so.
    power_on_at_ns_ = std::max(board_.power() == board::Board::Power::off ? power_on_at_ns_ : 0,
                               board_.clock().now_ns() + off_ns);
    board_.power_off();  // ends the firmware's run
  });
}

void Simulation::schedule_touch_1200(uint64_t at_ns) {
  board_.clock().schedule(at_ns, [this] {
    board::UsbDevice& usb = board_.usb();
    usb.host_line_state(kTouchBaud, true);
    usb.host_line_state(kTouchBaud, false);
  });
}

RunResult Simulation::run(const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  using Power = board::Board::Power;
  board::Clock& clock = board_.clock();
  RunResult result;
  platform::RunLimits limits;
  limits.stop_at_ns = ns_of(options_.seconds);
  clock.set_stop_at(limits.stop_at_ns);
  const auto counted = [&](uint64_t, uint64_t now_ns) {
    ++result.cycles;
    if (on_cycle) on_cycle(result.cycles, now_ns);
  };
  for (;;) {
    if (board_.power() == Power::on) {
      if (!result.power_ups.empty() && power_up_listener_) power_up_listener_(clock.now_ns());
      limits.max_cycles = options_.cycles ? options_.cycles - result.cycles : 0;
      result.power_ups.push_back(image_.power_up(board_, limits, counted));
      // Still powered: the run is over (its stop time, its last cycle, a serial check, Ctrl-C).
      if (board_.power() == Power::on || clock.stopped()) break;
    }
    if (board_.power() == Power::boot_loader) {
      result.boot_loader_ns = clock.now_ns();
      if (power_cycles_pending_ == 0) break;  // nothing will bring the firmware back
    }
    // Off, or waiting in the boot loader for the next power cycle: time runs on.
    try {
      clock.advance_to(board_.power() == Power::off ? power_on_at_ns_ : limits.stop_at_ns);
    } catch (const board::Stop&) {
      if (clock.stopped()) break;
      continue;  // a power cycle began meanwhile
    }
    if (board_.power() == Power::off && clock.now_ns() >= power_on_at_ns_) board_.power_on();
  }
  result.ended_in_boot_loader = board_.power() == Power::boot_loader;
  result.end_ns = clock.now_ns();
  return result;
}

PanelImage Simulation::screen() const {
  PanelImage image;
  if (!options_.no_panel) panel_.visible_image(image.bytes);
  return image;
}

std::string summary(const RunResult& result) {
  char text[160];
  const double seconds = static_cast<double>(result.end_ns) / 1e9;
  const platform::RunReport first = result.power_ups.empty() ? platform::RunReport{} : result.power_ups.front();
  std::string out;
  if (!first.setup_returned) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up did not complete)", seconds);
  } else if (result.cycles == 0) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up took %.3f s)", seconds,
                  static_cast<double>(first.setup_return_ns - first.power_up_ns) / 1e9);
  } else {
    // The mean over the cycles of every power-up, each counted from its own first cycle.
    double cycling_ns = 0;
    for (const platform::RunReport& each : result.power_ups)
      if (each.cycles) cycling_ns += static_cast<double>(each.last_cycle_end_ns - each.setup_return_ns);
    std::snprintf(text, sizeof(text), "%llu cycles in %.3f s of virtual time, mean cycle %.2f ms (start-up %.3f s)",
                  static_cast<unsigned long long>(result.cycles), seconds,
                  cycling_ns / static_cast<double>(result.cycles) / 1e6,
                  static_cast<double>(first.setup_return_ns - first.power_up_ns) / 1e9);
  }
  out = text;
  if (result.power_ups.size() > 1) {
    out += "; power-ups at";
    for (size_t i = 0; i < result.power_ups.size(); ++i) {
      std::snprintf(text, sizeof(text), "%s %.3f s", i ? "," : "",
                    static_cast<double>(result.power_ups[i].power_up_ns) / 1e9);
      out += text;
    }
  }
  if (result.ended_in_boot_loader) {
    std::snprintf(text, sizeof(text), "; in the boot loader from %.3f s", static_cast<double>(result.boot_loader_ns) / 1e9);
    out += text;
  }
  return out;
}

}  // namespace sim
