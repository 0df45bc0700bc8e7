// Wiring of the simulated board for one run, and the run through the board's power-ups.
#include "sim/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/inputs.h"

namespace sim {

namespace {
constexpr uint8_t kPanelAddress = 0x3C;
constexpr int kSignalInput = 0;  // GPIO26
constexpr uint32_t kTouchBaud = 1200;
}  // namespace

Simulation::Simulation(const Wiring& wiring)
    : wiring_(wiring), host_(wiring.host), input_(make_input(wiring.input, "--input", wiring.input_dir)) {
  board_.set_chip_id(wiring.chip_id);
  if (wiring.serial_pty) {
    pty_ = std::make_unique<PtyHost>(wiring.pty_link, wiring.wait_for_host);
    // The boot-loader touch as a client makes it: 1200 baud set, then the port closed.
    pty_->on_line_state([this](uint32_t baud, bool dtr) { board_.usb().host_line_state(baud, dtr); });
    board_.usb().connect_host(pty_.get());
  } else {
    board_.usb().connect_host(&host_);
  }
  board_.adc().connect(kSignalInput, input_.get());
  board_.adc().errors().seed(wiring.adc_seed);
  board_.adc().errors().set(wiring.adc);
  if (!wiring.no_panel) board_.i2c().attach(kPanelAddress, &panel_);
  board_.set_allocation_fails(wiring.no_display_memory);
}

void Simulation::on_serial(std::function<void(const uint8_t*, size_t)> sink) {
  if (pty_)
    pty_->set_sink(std::move(sink));
  else
    host_.set_sink(std::move(sink));
}

void Simulation::on_serial(ControlledHost::Sink sink, void* context) {
  if (pty_)
    pty_->set_sink([sink, context](const uint8_t* data, size_t length) { sink(context, data, length); });
  else
    host_.set_sink(sink, context);
}

void Simulation::add_frame_listener(std::function<void(uint64_t)> listener) {
  if (frame_listeners_.empty())
    panel_.set_frame_listener([this] {
      const uint64_t now = board_.clock().now_ns();
      for (const auto& each : frame_listeners_) each(now);
    });
  frame_listeners_.push_back(std::move(listener));
}

void Simulation::set_input(std::unique_ptr<board::AdcSource> source) {
  board_.adc().connect(kSignalInput, source.get());
  retired_.push_back(std::move(input_));
  input_ = std::move(source);
}

void Simulation::schedule_power_cycle(uint64_t at_ns, uint64_t off_ns) {
  ++power_cycles_pending_;
  board_.clock().schedule(at_ns, [this, off_ns] {
    --power_cycles_pending_;
    // Overlapping cycles: the supply comes back when the last of them says so.
    const uint64_t back = board_.clock().now_ns() + off_ns;
    power_on_at_ns_ = board_.power() == board::Board::Power::off ? std::max(power_on_at_ns_, back) : back;
    board_.power_off();  // ends the firmware's run
  });
}

void Simulation::schedule_touch_1200(uint64_t at_ns) {
  board_.clock().schedule(at_ns, [this] {
    board::UsbDevice& usb = board_.usb();
    usb.host_line_state(kTouchBaud, true);
    usb.host_line_state(kTouchBaud, false);  // restarts the board if the firmware runs
  });
}

PowerUps Simulation::run(const platform::RunLimits& limits,
                         const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  using Power = board::Board::Power;
  board::Clock& clock = board_.clock();
  PowerUps power;
  uint64_t cycles = 0;
  const auto counted = [&](uint64_t, uint64_t now_ns) {
    ++cycles;
    if (on_cycle) on_cycle(cycles, now_ns);
  };
  platform::RunLimits each = limits;
  for (;;) {
    if (board_.power() == Power::on) {
      if (!power.runs.empty() && power_up_listener_) power_up_listener_(clock.now_ns());
      tell_power_up(input_.get(), clock.now_ns());
      each.max_cycles = limits.max_cycles ? limits.max_cycles - cycles : 0;
      const uint64_t resets = board_.resets();
      power.runs.push_back(image_.power_up(board_, each, counted));
      // No power cycle or restart ended it: the run is over (a limit, a scenario's end, Ctrl-C).
      if (board_.resets() == resets || clock.stopped()) break;
    }
    if (board_.power() == Power::boot_loader) {
      power.boot_loader_ns = clock.now_ns();
      // Nothing will bring the firmware back.
      if (power_cycles_pending_ == 0 && !(power_up_ahead_ && power_up_ahead_())) break;
    }
    // Off, or waiting in the boot loader for a power cycle: time runs on.
    const uint64_t resets = board_.resets();
    try {
      clock.advance_to(board_.power() == Power::off ? power_on_at_ns_ : limits.stop_at_ns);
    } catch (const board::Stop&) {
      if (clock.stopped() || board_.resets() == resets) break;
      continue;  // a power cycle began meanwhile
    }
    if (board_.power() == Power::off && clock.now_ns() >= power_on_at_ns_) board_.power_on();
  }
  power.ended_in_boot_loader = board_.power() == Power::boot_loader;
  power.end_ns = clock.now_ns();
  return power;
}

PanelImage Simulation::screen() const {
  PanelImage image;
  if (!wiring_.no_panel) panel_.visible_image(image.bytes);
  return image;
}

platform::RunReport PowerUps::combined() const {
  platform::RunReport all;
  if (runs.empty()) return all;
  all = runs.front();
  for (size_t i = 1; i < runs.size(); ++i) all.cycles += runs[i].cycles;
  all.end_ns = end_ns;
  for (const platform::RunReport& each : runs)
    if (each.cycles) all.last_cycle_end_ns = each.last_cycle_end_ns;
  return all;
}

double PowerUps::mean_cycle_ns() const {
  // Each power-up's cycles counted from its own first cycle: the time off is no cycle's.
  double cycling_ns = 0;
  uint64_t cycles = 0;
  for (const platform::RunReport& each : runs) {
    if (!each.cycles) continue;
    cycling_ns += static_cast<double>(each.last_cycle_end_ns - each.setup_return_ns);
    cycles += each.cycles;
  }
  return cycles ? cycling_ns / static_cast<double>(cycles) : 0.0;
}

std::string summary(const PowerUps& power) {
  char text[160];
  platform::RunReport all = power.combined();
  const double seconds = static_cast<double>(all.end_ns) / 1e9;
  double startup_s = static_cast<double>(all.setup_return_ns - all.power_up_ns) / 1e9;
  // The first power-up may have ended before its start-up did: the cycles of later ones still
  // count, with the first start-up that completed.
  for (const platform::RunReport& each : power.runs)
    if (!all.setup_returned && each.setup_returned) {
      all.setup_returned = true;
      startup_s = static_cast<double>(each.setup_return_ns - each.power_up_ns) / 1e9;
    }
  if (!all.setup_returned) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up did not complete)", seconds);
  } else if (all.cycles == 0) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up took %.3f s)", seconds, startup_s);
  } else {
    std::snprintf(text, sizeof(text), "%llu cycles in %.3f s of virtual time, mean cycle %.2f ms (start-up %.3f s)",
                  static_cast<unsigned long long>(all.cycles), seconds, power.mean_cycle_ns() / 1e6, startup_s);
  }
  std::string out = text;
  if (power.runs.size() > 1) {
    out += "; power-ups at";
    for (size_t i = 0; i < power.runs.size(); ++i) {
      std::snprintf(text, sizeof(text), "%s %.3f s", i ? "," : "", static_cast<double>(power.runs[i].power_up_ns) / 1e9);
      out += text;
    }
  }
  if (power.ended_in_boot_loader) {
    std::snprintf(text, sizeof(text), "; in the boot loader from %.3f s", static_cast<double>(power.boot_loader_ns) / 1e9);
    out += text;
  }
  return out;
}

}  // namespace sim
