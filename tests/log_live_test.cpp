// The logger's live chart as text: the last minute only, the line where the readings are,
// the calibration lines marked under the axis, and the latest values and counts beneath.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "view/live_chart.h"
#include "view/view.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
    lines.push_back(text.substr(at, eol - at));
  lines.push_back(text.substr(at));
  return lines;
}

// The braille cells of a chart row, after the axis.
std::string cells(const std::string& line) {
  const size_t axis = line.find("┤") != std::string::npos ? line.find("┤") : line.find("│");
  return axis == std::string::npos ? "" : line.substr(axis + 3);
}

bool blank(const std::string& braille) {
  for (size_t i = 0; i + 2 < braille.size(); i += 3)
    if (braille.compare(i, 3, "⠀") != 0) return false;
  return true;
}

sim::LiveChart::Text text_at(double now) {
  sim::LiveChart::Text t;
  t.title = "voltmon-log  /dev/ttyACM0";
  t.latest = "latest  1.6523 V";
  t.counts = "lines 3  reports 2";
  t.now = now;
  t.columns = 80;
  t.rows = 24;
  return t;
}

TEST(LiveChart, TheLastMinuteFillsTheTerminalWithValuesAndCountsBeneath) {
  sim::LiveChart chart;
  for (int i = 0; i <= 1200; ++i) chart.add(i * 0.1, i < 500 ? 1.0 : 2.0);  // a step at 50 s
  chart.calibration(0.5);                                                   // before the window: gone
  chart.calibration(90.0);                                                  // in the middle of the window
  chart.trim(120.0);
  const std::vector<std::string> lines = lines_of(chart.render(text_at(120.0)));
  ASSERT_EQ(lines.size(), 24u) << "exactly the terminal's rows";
  for (const std::string& l : lines) EXPECT_LE(sim::display_width(l), 80u) << l;
  EXPECT_EQ(lines[0], "voltmon-log  /dev/ttyACM0   (^: calibration line)");
  EXPECT_EQ(lines[lines.size() - 2], "latest  1.6523 V");
  EXPECT_EQ(lines.back(), "lines 3  reports 2");

  // The window holds only the 2 V stretch (the step at 50 s is before it), so the range is narrow
  // around 2 V and the line runs along one row.
  EXPECT_NE(lines[1].find("2.050 V ┤"), std::string::npos) << lines[1];
  size_t rows_with_dots = 0;
  for (size_t r = 1; r <= 18; ++r) rows_with_dots += !blank(cells(lines[r]));
  EXPECT_EQ(rows_with_dots, 1u);

  // The calibration at 90 s is half way along the axis.
  const std::string& marks = lines[20];
  const size_t caret = marks.find('^');
  ASSERT_NE(caret, std::string::npos) << marks;
  EXPECT_EQ(marks.find('^', caret + 1), std::string::npos) << "the one before the window is forgotten";
  const size_t axis_start = 11, width = 80 - 11;
  EXPECT_NEAR(static_cast<double>(caret - axis_start), width / 2.0, 2.0);
}

TEST(LiveChart, ALostPortBreaksTheLineAndAnEmptyChartHasAxes) {
  sim::LiveChart chart;
  chart.add(0.0, 0.0);
  chart.add(60.0, 3.3, true);  // after a loss: no line from 0 V to 3.3 V across the chart
  const std::vector<std::string> lines = lines_of(chart.render(text_at(60.0)));
  size_t dots = 0;
  for (size_t r = 1; r <= 18; ++r) {
    const std::string c = cells(lines[r]);
    for (size_t i = 0; i + 2 < c.size(); i += 3) dots += c.compare(i, 3, "⠀") != 0;
  }
  EXPECT_EQ(dots, 2u) << "two lone readings, no line between them";

  const std::vector<std::string> empty = lines_of(sim::LiveChart().render(text_at(0)));
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_NE(empty[1].find("3.300 V ┤"), std::string::npos) << empty[1];
}

}  // namespace
