// The trace history and the waveform screen, drawn by the device's own code into the display
// kit's frame buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Wire.h"
#include "board/board.h"
#include "measurement/measurement.h"
#include "platform/board_link.h"
#include "platform/font.h"
#include "waveform/waveform.h"

namespace {

// The device's display started on a board with nothing on the bus, the history at its
// power-up zeros before every test.
class Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static board::Board hw;
    platform::attach_board(&hw);
    Wire.begin();
    ASSERT_TRUE(display.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
    display.setTextSize(1);
    display.setTextColor(SSD1306_WHITE);
  }
  void SetUp() override { std::memset(voltage_values, 0, sizeof(voltage_values)); }

  static bool lit(int x, int y) { return display.getPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)); }
  // Lit rows of one column below the readout (rows 10..63).
  static std::vector<int> trace_rows(int x) {
    std::vector<int> rows;
    for (int y = WAVEFORM_OFFSET; y < SCREEN_HEIGHT; ++y)
      if (lit(x, y)) rows.push_back(y);
    return rows;
  }
  static std::vector<int> span(int from, int to) {
    std::vector<int> rows;
    for (int y = from; y <= to; ++y) rows.push_back(y);
    return rows;
  }
  // The readout's text as the cells of row 0 show it, decoded against the font.
  static std::string readout() {
    std::string text;
    for (int cell = 0; cell < 11; ++cell) {
      int match = -1;
      for (int g = 0; g < 256 && match < 0; ++g) {
        bool same = true;
        for (int c = 0; c < 5 && same; ++c)
          for (int r = 0; r < 8 && same; ++r)
            same = lit(cell * 6 + c, r) == ((platform::kFont5x8[g][c] >> r) & 1);
        if (same) match = g;
      }
      text.push_back(match < 0 ? '?' : static_cast<char>(match));
    }
    return text;
  }
};

TEST_F(Screen, FirstCycleAtHalfScaleShowsTheFlatHistoryAndOneSegment) {
  push_voltage_ratio(0.5f);
  for (int x = 0; x <= 125; ++x) EXPECT_EQ(trace_rows(x), std::vector<int>{63}) << "column " << x;
  EXPECT_EQ(trace_rows(126), span(51, 63));
  EXPECT_EQ(trace_rows(127), span(37, 50));
  EXPECT_EQ(readout(), "V: 1.650V  ");
}

TEST_F(Screen, WorkedRowsAndReadouts) {
  const struct {
    float voltage;
    int row;
    const char* shown;
  } table[] = {{0.0f, 63, "0.000"},  {0.0049f, 63, "0.000"}, {0.05f, 63, "0.050"}, {0.0623f, 62, "0.062"},
               {1.0f, 47, "1.000"},  {1.65f, 37, "1.650"},   {3.29f, 11, "3.290"}, {3.3f, 10, "3.300"},
               {5.0f, 10, "3.300"},  {-0.1f, 63, "0.000"},   {3.2999f, 11, "3.300"}};
  for (const auto& row : table) {
    SetUp();
    push_voltage_ratio(voltage_to_ratio(row.voltage));
    push_voltage_ratio(voltage_values[TRACE_LENGTH - 1]);  // equal neighbours: one row lit
    EXPECT_EQ(trace_rows(127), std::vector<int>{row.row}) << row.voltage << " V";
    EXPECT_EQ(readout(), std::string("V: ") + row.shown + "V  ") << row.voltage << " V";
  }
}

TEST_F(Screen, RatiosAreLimitedWhenStoredAndTheEndsStayExact) {
  const struct {
    float ratio;
    float stored;
  } cases[] = {{1.5151515f, 1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {-0.030303031f, 0.0f}, {0.9969697f, 0.9969697f}};
  for (const auto& c : cases) {
    push_voltage_ratio(c.ratio);
    EXPECT_EQ(voltage_values[TRACE_LENGTH - 1], c.stored);
  }
}

TEST_F(Screen, TheThresholdItselfIsShown) {
  voltage_values[TRACE_LENGTH - 1] = static_cast<float>(ZERO_DISPLAY_THRESHOLD / REFERENCE_VOLTAGE);
  // Find the ratio whose readout value is exactly the threshold float.
  float ratio = voltage_values[TRACE_LENGTH - 1];
  while (static_cast<float>(static_cast<double>(ratio) * REFERENCE_VOLTAGE) < ZERO_DISPLAY_THRESHOLD)
    ratio = std::nextafter(ratio, 1.0f);
  while (static_cast<float>(static_cast<double>(std::nextafter(ratio, 0.0f)) * REFERENCE_VOLTAGE) >=
         ZERO_DISPLAY_THRESHOLD)
    ratio = std::nextafter(ratio, 0.0f);
  ASSERT_EQ(static_cast<float>(static_cast<double>(ratio) * REFERENCE_VOLTAGE), ZERO_DISPLAY_THRESHOLD);
  push_voltage_ratio(ratio);
  EXPECT_EQ(readout(), "V: 0.005V  ");
  push_voltage_ratio(std::nextafter(ratio, 0.0f));
  EXPECT_EQ(readout(), "V: 0.000V  ");
}

TEST_F(Screen, FullScaleJumpsSplitTheRowsBetweenNeighbours) {
  push_voltage_ratio(1.0f);  // column 127: the jump from 0 at column 126
  EXPECT_EQ(trace_rows(127), span(10, 36));
  EXPECT_EQ(trace_rows(126), span(37, 63));
  push_voltage_ratio(0.0f);  // the peak moves to column 126 and falls back in 127
  EXPECT_EQ(trace_rows(125), span(37, 63));
  EXPECT_EQ(trace_rows(126), span(10, 36)) << "the upper end's column holds the top half of both jumps";
  EXPECT_EQ(trace_rows(127), span(37, 63));
}

TEST_F(Screen, SamplesScrollLeftOneColumnPerPushAndLeaveAfter128) {
  push_voltage_ratio(1.0f);
  for (int i = 0; i < 127; ++i) push_voltage_ratio(0.0f);
  EXPECT_EQ(voltage_values[0], 1.0f) << "after 127 more pushes the sample is in column 0";
  EXPECT_EQ(trace_rows(0), span(10, 36));
  push_voltage_ratio(0.0f);
  for (int x = 0; x < TRACE_LENGTH; ++x) EXPECT_EQ(voltage_values[x], 0.0f);
  EXPECT_EQ(trace_rows(0), std::vector<int>{63});
}

TEST_F(Screen, RowsSevenToNineStayDarkWhateverTheTrace) {
  // Ratios beyond both ends as well: above full scale (the device reaches 1.0104 at its top
  // count; unlimited, 1.05 would draw on row 8 and 1.5 above the screen) and below zero.
  const float ratios[] = {1.0f,   0.0f, 1.0f,  0.73f,  1.0f,  0.999999f, 0.2f,  1.0104f,       1.05f,
                          0.0f,   1.5f, 1.05f, -1.0f,  20.0f, -20.0f,    1.5f,  -0.030303031f, 0.5f,
                          1.05f,  std::nextafter(1.0f, 2.0f)};
  for (float r : ratios) {
    push_voltage_ratio(r);
    for (int x = 0; x < SCREEN_WIDTH; ++x)
      for (int y = 7; y <= 9; ++y) ASSERT_FALSE(lit(x, y)) << x << "," << y << " after ratio " << r;
  }
}

}  // namespace
