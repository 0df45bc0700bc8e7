// The panel on the bus shows what the display kit holds: after every frame transfer of a
// normal run the panel's visible image equals the kit's frame buffer. One run in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sim/simulation.h"
#include "Adafruit_SSD1306.h"

namespace {

TEST(PanelFrames, VisibleImageEqualsTheKitsBufferAfterEveryFrame) {
  // Readings that sweep the whole range, so the trace crosses every row of the screen.
  const std::string counts = std::string(::testing::TempDir()) + "sweep.counts";
  {
    std::ofstream out(counts);
    for (int i = 0; i < 500; ++i) out << "3\n";  // the zero calibration
    for (int i = 0; i < 60; ++i) out << (i * 97) % 1024 << "\n";
  }
  sim::Wiring wiring;
  wiring.input = "counts:" + counts;
  sim::Simulation simulation(wiring);
  uint64_t frames = 0, lit_frames = 0, mismatches = 0;
  simulation.add_frame_listener([&](uint64_t now_ns) {
    ++frames;
    const sim::PanelImage shown = simulation.screen();
    sim::PanelImage kit;
    Adafruit_SSD1306* display = simulation.firmware_global<Adafruit_SSD1306>("display");
    ASSERT_NE(display, nullptr);
    ASSERT_NE(display->getBuffer(), nullptr);
    std::memcpy(kit.bytes, display->getBuffer(), sizeof(kit.bytes));
    if (shown != kit && ++mismatches <= 3)
      ADD_FAILURE() << "frame " << frames << " at " << now_ns / 1e9 << " s: "
                    << sim::differing_pixels(shown, kit) << " pixels differ";
    for (uint8_t b : kit.bytes)
      if (b) {
        ++lit_frames;
        break;
      }
  });
  platform::RunLimits limits;
  limits.stop_at_ns = 5 * board::kNsPerSecond;
  const platform::RunReport report = simulation.run(limits).combined();
  // Two start-up screens and one frame per completed cycle (the run may end inside one).
  EXPECT_GE(frames, 2 + report.cycles);
  EXPECT_EQ(lit_frames, frames) << "every screen of this firmware lights something";
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(simulation.panel().unknown_commands(), 0u);
}

}  // namespace
