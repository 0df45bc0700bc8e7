// Wiring of the simulated board for one run.
#include "sim/simulation.h"

#include <cmath>
#include <cstdio>

#include "sim/inputs.h"

namespace sim {

namespace {
constexpr uint8_t kPanelAddress = 0x3C;
constexpr int kSignalInput = 0;  // GPIO26
}  // namespace

size_t ControlledHost::receive(const uint8_t* data, size_t length, uint64_t) {
  if (!state_.attached || !state_.port_open || !state_.reading) return 0;
  if (sink_) sink_(data, length);
  return length;
}

Simulation::Simulation(const Wiring& wiring)
    : wiring_(wiring), host_(wiring.host), input_(make_input(wiring.input, "--input", wiring.input_dir)) {
  if (wiring.serial_pty) {
    pty_ = std::make_unique<PtyHost>();
    board_.usb().connect_host(pty_.get());
  } else {
    board_.usb().connect_host(&host_);
  }
  board_.adc().connect(kSignalInput, input_.get());
  if (!wiring.no_panel) board_.i2c().attach(kPanelAddress, &panel_);
  board_.set_allocation_fails(wiring.no_display_memory);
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

void Simulation::set_input(std::unique_ptr<board::AdcSource> source) {
  board_.adc().connect(kSignalInput, source.get());
  retired_.push_back(std::move(input_));
  input_ = std::move(source);
}

platform::RunReport Simulation::run(const platform::RunLimits& limits,
                                    const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  return platform::run(board_, limits, on_cycle);
}

PanelImage Simulation::screen() const {
  PanelImage image;
  if (!wiring_.no_panel) panel_.visible_image(image.bytes);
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
