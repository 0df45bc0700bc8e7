// Wiring of the simulated board for one run.
#include "sim/simulation.h"

#include <cmath>
#include <cstdio>

#include "sim/inputs.h"

namespace sim {

namespace {
constexpr uint8_t kPanelAddress = 0x3C;
constexpr int kSignalInput = 0;  // GPIO26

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
  if (options.serial_pty()) {
    pty_ = std::make_unique<PtyHost>();
    board_.usb().connect_host(pty_.get());
  } else if (options.host != HostMode::none) {
    board_.usb().connect_host(&host_);
  }
  board_.adc().connect(kSignalInput, input_.get());
  board_.adc().errors().seed(options.seed);
  board_.adc().errors().set(options.adc);
  if (!options.no_panel) board_.i2c().attach(kPanelAddress, &panel_);
  board_.set_allocation_fails(options.no_display_memory);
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

platform::RunReport Simulation::run(const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  platform::RunLimits limits;
  limits.stop_at_ns = ns_of(options_.seconds);
  limits.max_cycles = options_.cycles;
  return platform::run(board_, limits, on_cycle);
}

PanelImage Simulation::screen() const {
  PanelImage image;
  if (!options_.no_panel) panel_.visible_image(image.bytes);
  return image;
}

std::string summary(const platform::RunReport& report) {
  char text[160];
  const double seconds = static_cast<double>(report.end_ns) / 1e9;
  if (!report.setup_returned) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up did not complete)", seconds);
  } else if (report.cycles == 0) {
    std::snprintf(text, sizeof(text), "0 cycles in %.3f s of virtual time (start-up took %.3f s)", seconds,
                  static_cast<double>(report.setup_return_ns) / 1e9);
  } else {
    std::snprintf(text, sizeof(text), "%llu cycles in %.3f s of virtual time, mean cycle %.2f ms (start-up %.3f s)",
                  static_cast<unsigned long long>(report.cycles), seconds, report.mean_cycle_ns() / 1e6,
                  static_cast<double>(report.setup_return_ns) / 1e9);
  }
  return text;
}

}  // namespace sim
