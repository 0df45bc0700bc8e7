// Host cost of drawing one frame of the device's screen, without its transfer: a clear, the 127
// segments of a trace moved on by one sample, the readout, and a read of a pixel (which paints
// what the display recorded, as the transfer would). On the display of the panel's size that
// records its trace and, beside it, on one whose buffer is handed out and so draws every segment
// at once; for a steady input, steps of a few rows and full-scale jumps at every sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Adafruit_SSD1306.h"
#include "Wire.h"
#include "board/board.h"
#include "platform/board_link.h"

namespace {

void BM_TraceFrame(benchmark::State& state) {
  board::Board hw;
  platform::attach_board(&hw);
  Wire.begin();
  Adafruit_SSD1306 kit(128, 64, &Wire, -1, 400000, 100000);
  kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true);
  kit.setTextColor(SSD1306_WHITE);
  if (state.range(1)) benchmark::DoNotOptimize(kit.getBuffer());
  const int input = static_cast<int>(state.range(0));
  std::vector<int> rows(128, 40);
  uint32_t seed = 1;
  for (auto _ : state) {
    seed = seed * 1664525u + 1013904223u;
    const int last = rows.back();
    std::rotate(rows.begin(), rows.begin() + 1, rows.end());
    rows.back() = input == 0   ? 40 + static_cast<int>(seed >> 31)
                  : input == 1 ? std::clamp(last + static_cast<int>(seed >> 29) - 3, 10, 63)
                               : (last == 10 ? 63 : 10);
    kit.clearDisplay();
    for (int x = 0; x < 127; ++x)
      kit.drawLine(static_cast<int16_t>(x), static_cast<int16_t>(rows[static_cast<size_t>(x)]),
                   static_cast<int16_t>(x + 1), static_cast<int16_t>(rows[static_cast<size_t>(x + 1)]), SSD1306_WHITE);
    kit.setCursor(0, 0);
    kit.print("V: ");
    kit.print(1.234, 3);
    kit.print("V  ");
    benchmark::DoNotOptimize(kit.getPixel(0, 63));
  }
  state.SetItemsProcessed(state.iterations());
  platform::attach_board(nullptr);
}
// input: 0 steady, 1 steps of a few rows, 2 full-scale jumps; at_once: 1 for the display that
// draws every segment at once.
BENCHMARK(BM_TraceFrame)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"input", "at_once"});

}  // namespace
