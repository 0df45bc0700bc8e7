// Host cost of the pieces of one measurement cycle: a frame transfer through the simulated
// bus into the panel model, the pipeline step, and the whole screen redraw with transfer.
#include <benchmark/benchmark.h>

#include "Adafruit_SSD1306.h"
#include "Wire.h"
#include "board/board.h"
#include "board/ssd1306_panel.h"
#include "measurement/measurement.h"
#include "platform/board_link.h"
#include "waveform/waveform.h"

namespace {

// A board with the panel on its bus, attached to the platform, the bus running.
struct Bench {
  Bench() {
    hw.i2c().attach(0x3C, &panel);
    platform::attach_board(&hw);
    Wire.begin();
  }
  ~Bench() { platform::attach_board(nullptr); }
  board::Board hw;
  board::Ssd1306Panel panel;
};

void BM_FrameTransfer(benchmark::State& state) {
  Bench bench;
  Adafruit_SSD1306 kit(128, 64, &Wire, -1, 400000, 100000);
  kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true);
  for (auto _ : state) kit.display();
  benchmark::DoNotOptimize(bench.panel.gddram()[0]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameTransfer);

void BM_PipelineStep(benchmark::State& state) {
  ADC_ZERO_OFFSET = 36.5f;
  int raw = 0;
  for (auto _ : state) {
    raw = (raw + 37) & 1023;
    const int corrected = apply_zero_calibration(raw);
    const float filtered = kalman_filter(static_cast<float>(corrected));
    const float voltage = adc_to_voltage(filtered);
    benchmark::DoNotOptimize(voltage_to_ratio(voltage));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelineStep);

// The screen work of one cycle: shift, clear, 127 segments, the readout and the transfer.
void BM_TracePushAndRedraw(benchmark::State& state) {
  Bench bench;
  display.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true);
  display.setTextSize(1);
  display.setTextColor(SSD1306_WHITE);
  float ratio = 0.0f;
  for (auto _ : state) {
    ratio = ratio > 1.0f ? 0.0f : ratio + 0.37f;  // large jumps: many pixels a segment
    push_voltage_ratio(ratio);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracePushAndRedraw);

}  // namespace
