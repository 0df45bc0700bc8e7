// The terminal view as text: braille cells for the panel, the theme's colours, the serial
// lines beneath cut to the terminal's width.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "view/view.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The code point of the braille cell at `cell` of a panel row line "│...│" (all 3-byte UTF-8).
uint32_t cell_at(const std::string& line, int cell) {
  const size_t at = 3 + 3 * static_cast<size_t>(cell);
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(line[at + i])); };
  return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

TEST(TerminalViewText, BrailleCellsCarryTheirTwoByFourPixels) {
  sim::PanelImage image;
  // Cell (0, 0): left column rows 0 and 3, right column row 1.
  image.set(0, 0, true), image.set(0, 3, true), image.set(1, 1, true);
  // Cell (63, 15), the bottom right: everything lit.
  for (int y = 60; y < 64; ++y) image.set(126, y, true), image.set(127, y, true);
  // Cell (10, 5): right column row 2 only.
  image.set(21, 22, true);
  sim::ViewText view;
  view.image = &image;
  view.colour = false;
  view.status = " status";
  view.serial = {"first line", "second line"};
  const std::vector<std::string> l = lines_of(sim::render_view(view));
  ASSERT_EQ(l.size(), 1 + 16 + 1 + 1 + 2u);
  EXPECT_EQ(l[0].substr(0, 3), "┌");
  EXPECT_EQ(cell_at(l[1], 0), 0x2800u + 0x01 + 0x40 + 0x10);
  EXPECT_EQ(cell_at(l[1], 1), 0x2800u);
  EXPECT_EQ(cell_at(l[16], 63), 0x28FFu);
  EXPECT_EQ(cell_at(l[6], 10), 0x2800u + 0x20);
  EXPECT_EQ(l[17].substr(0, 3), "└");
  EXPECT_EQ(l[18], " status");
  EXPECT_EQ(l[19], "first line");
  EXPECT_EQ(l[20], "second line");
}

TEST(TerminalViewText, ColoursFollowTheThemeBands) {
  sim::PanelImage image;
  sim::ViewText view;
  view.image = &image;
  view.look.theme = sim::Theme::yellow_blue;
  const std::vector<std::string> l = lines_of(sim::render_view(view));
  uint8_t yellow[3], blue[3];
  sim::lit_colour(view.look, 0, yellow);
  sim::lit_colour(view.look, 63, blue);
  const auto fg = [](const uint8_t c[3]) {
    return "\x1b[38;2;" + std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]) + "m";
  };
  for (int row = 1; row <= 16; ++row) {
    EXPECT_NE(l[row].find(fg(row <= 4 ? yellow : blue)), std::string::npos) << "row " << row;
    EXPECT_NE(l[row].find("\x1b[0m"), std::string::npos) << "colours end with the row";
  }
}

TEST(TerminalViewText, SerialLinesAreCutToTheTerminalWidthCountingWideCharacters) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fits;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"原始ADC值: 826", 6, "原始AD"},
      {"原始ADC值: 826", 5, "原始A"},
      {"值值", 3, "值"},
      {"short", 80, "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::fit_width(c.text, c.columns), c.fits) << c.text << " in " << c.columns;
    EXPECT_LE(sim::display_width(sim::fit_width(c.text, c.columns)), c.columns);
  }
  EXPECT_EQ(sim::display_width("原始ADC值"), 9u);
}

TEST(TerminalViewText, SerialStreamIsCutIntoLinesKeepingTheLatest) {
  sim::SerialLines lines(3);
  const std::string stream = "one\r\ntwo\r\nthr";
  lines.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_EQ(lines.latest(), (std::vector<std::string>{"one", "two", "thr"}));
  const std::string more = "ee\r\nfour\nfive\r";
  lines.feed(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  EXPECT_EQ(lines.latest(), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(lines.completed(), 4u);
}

}  // namespace
