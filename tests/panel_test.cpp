// The OLED controller model, driven only through what arrives on the I2C bus.
#include "board/ssd1306_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board/clock.h"

namespace {

using board::Ssd1306Panel;
using Bytes = std::vector<uint8_t>;
using Frame = std::array<uint8_t, Ssd1306Panel::kRamBytes>;
using Mode = Ssd1306Panel::AddressingMode;

// One bus transaction: START + address, the bytes, STOP. The controller acknowledges all.
void transact(board::I2cDevice& device, const Bytes& bytes) {
  ASSERT_TRUE(device.begin_write());
  for (uint8_t byte : bytes) ASSERT_TRUE(device.write_byte(byte));
  device.end();
}

// A command stream (control byte 0x00) and a data stream (control byte 0x40).
Bytes commands(std::initializer_list<uint8_t> list) {
  Bytes bytes{0x00};
  bytes.insert(bytes.end(), list.begin(), list.end());
  return bytes;
}
Bytes data(const uint8_t* begin, size_t count) {
  Bytes bytes{0x40};
  bytes.insert(bytes.end(), begin, begin + count);
  return bytes;
}

bool frame_pixel(const Frame& frame, int x, int y) {
  return ((frame[static_cast<size_t>(x + 128 * (y / 8))] >> (y % 8)) & 1) != 0;
}

Frame random_frame(uint32_t seed) {
  std::mt19937 rng(seed);
  Frame frame;
  for (uint8_t& byte : frame) byte = static_cast<uint8_t>(rng());
  return frame;
}

Frame picture(const Ssd1306Panel& panel) {
  Frame out;
  panel.visible_image(out.data());
  return out;
}

int lit_pixels(const Ssd1306Panel& panel) {
  int lit = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 128; ++x) lit += panel.visible_pixel(x, y) ? 1 : 0;
  }
  return lit;
}

class PanelTest : public ::testing::Test {
 public:  // the frame listener cases drive the fixture from a table
  void send(const Bytes& bytes) { transact(panel_, bytes); }

  // Charge pump on, display on.
  void power_up() { send(commands({0x8D, 0x14, 0xAF})); }

  // A whole-screen horizontal transfer as a display driver sends it, in bus-sized chunks.
  void load_frame(const Frame& frame, size_t chunk = 32) {
    send(commands({0x20, 0x00, 0x21, 0, 127, 0x22, 0, 7}));
    for (size_t at = 0; at < frame.size(); at += chunk) send(data(frame.data() + at, chunk));
  }

  Ssd1306Panel panel_;
};

TEST_F(PanelTest, PowerOnStateIsTheControllersResetState) {
  EXPECT_FALSE(panel_.display_on());
  EXPECT_FALSE(panel_.charge_pump_on());
  EXPECT_EQ(panel_.addressing_mode(), Mode::page);
  EXPECT_EQ(panel_.column_start(), 0);
  EXPECT_EQ(panel_.column_end(), 127);
  EXPECT_EQ(panel_.page_start(), 0);
  EXPECT_EQ(panel_.page_end(), 7);
  EXPECT_EQ(panel_.column_pointer(), 0);
  EXPECT_EQ(panel_.page_pointer(), 0);
  EXPECT_FALSE(panel_.segment_remap());
  EXPECT_FALSE(panel_.com_scan_remapped());
  EXPECT_EQ(panel_.start_line(), 0);
  EXPECT_EQ(panel_.display_offset(), 0);
  EXPECT_EQ(panel_.contrast(), 0x7F);
  EXPECT_FALSE(panel_.inverse());
  EXPECT_FALSE(panel_.entire_display_on());
  EXPECT_EQ(panel_.multiplex(), 63);
  EXPECT_EQ(panel_.unknown_commands(), 0u);
  EXPECT_EQ(Frame{}, picture(panel_));
  for (size_t i = 0; i < Ssd1306Panel::kRamBytes; ++i) ASSERT_EQ(panel_.gddram()[i], 0) << i;
}

// The frame buffer lands in RAM unchanged; the picture is that RAM seen through the segment
// remap and COM scan direction.
TEST_F(PanelTest, SegmentRemapAndComScanMirrorThePicture) {
  struct Case {
    const char* name;
    uint8_t segment, com;
    bool mirror_x, mirror_y;
  };
  const Case cases[] = {
      {"A1 C8: picture equals the frame buffer", 0xA1, 0xC8, false, false},
      {"A0 C8: left-right mirror", 0xA0, 0xC8, true, false},
      {"A1 C0: upside down", 0xA1, 0xC0, false, true},
      {"A0 C0: rotated half a turn", 0xA0, 0xC0, true, true},
  };
  const Frame frame = random_frame(1);
  power_up();
  load_frame(frame);
  ASSERT_EQ(0, std::memcmp(panel_.gddram(), frame.data(), frame.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(commands({c.segment, c.com}));
    const Frame shown = picture(panel_);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 128; ++x) {
        const bool expected = frame_pixel(frame, c.mirror_x ? 127 - x : x, c.mirror_y ? 63 - y : y);
        ASSERT_EQ(expected, frame_pixel(shown, x, y)) << "x=" << x << " y=" << y;
        ASSERT_EQ(expected, panel_.visible_pixel(x, y)) << "x=" << x << " y=" << y;
      }
    }
  }
}

TEST_F(PanelTest, DarkUnlessDisplayOnAndChargePumpOn) {
  struct Case {
    const char* name;
    Bytes sequence;
    bool lit;
  };
  const Case cases[] = {
      {"display on, charge pump never enabled", commands({0xAF}), false},
      {"charge pump on, display still off", commands({0x8D, 0x14}), false},
      {"charge pump and display on", commands({0x8D, 0x14, 0xAF}), true},
      {"display switched off again", commands({0x8D, 0x14, 0xAF, 0xAE}), false},
      {"charge pump switched off again", commands({0x8D, 0x14, 0xAF, 0x8D, 0x10}), false},
      {"entire display on does not light a display that is off", commands({0x8D, 0x14, 0xA5}),
       false},
  };
  const Frame frame = random_frame(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    transact(panel, commands({0xA1, 0xC8}));
    transact(panel, commands({0x20, 0x00}));
    for (size_t at = 0; at < frame.size(); at += 64) transact(panel, data(frame.data() + at, 64));
    transact(panel, c.sequence);
    EXPECT_EQ(c.lit ? frame : Frame{}, picture(panel));
  }
}

// Reads back which RAM row a panel row shows, with RAM row r marked by a single pixel in
// column r: -1 for a dark row.
int shown_ram_row(const Ssd1306Panel& panel, int y) {
  int found = -1;
  for (int x = 0; x < 128; ++x) {
    if (!panel.visible_pixel(x, y)) continue;
    if (found != -1) return -2;  // more than one mark: not a single RAM row
    found = x;
  }
  return found;
}

// Row mapping: row count k of the scan shows RAM row (k + start line) mod 64; logical COM row m
// is scanned at row count (m + offset) mod 64; row counts above the multiplex ratio are dark.
TEST_F(PanelTest, StartLineAndOffsetRotateTheRows) {
  struct Case {
    const char* name;
    Bytes settings;
    std::vector<std::pair<int, int>> rows;  // panel row, RAM row it shows (-1: dark)
  };
  const Case cases[] = {
      {"no rotation", commands({}), {{0, 0}, {31, 31}, {63, 63}}},
      {"start line 8 moves the picture up 8 rows", commands({0x48}),
       {{0, 8}, {55, 63}, {56, 0}, {63, 7}}},
      {"offset 8 on 64 rows looks the same", commands({0xD3, 8}),
       {{0, 8}, {55, 63}, {56, 0}, {63, 7}}},
      {"start line and offset add up", commands({0x48, 0xD3, 8}), {{0, 16}, {47, 63}, {48, 0}}},
      {"32 rows scanned: the lower half is dark", commands({0xA8, 31}),
       {{0, 0}, {31, 31}, {32, -1}, {63, -1}}},
      {"32 rows, start line 32: the band shows the lower RAM half", commands({0xA8, 31, 0x60}),
       {{0, 32}, {31, 63}, {32, -1}, {63, -1}}},
      {"32 rows, offset 32: the band moves down with its content", commands({0xA8, 31, 0xD3, 32}),
       {{0, -1}, {31, -1}, {32, 0}, {63, 31}}},
      {"normal COM scan, start line 8", commands({0xC0, 0x48}),
       {{0, 7}, {7, 0}, {8, 63}, {63, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    transact(panel, commands({0x8D, 0x14, 0xAF, 0xA1, 0xC8, 0x20, 0x01}));
    // Vertical mode: column r gets the eight page bytes that mark RAM row r.
    Bytes marks;
    for (int r = 0; r < 64; ++r) {
      for (int page = 0; page < 8; ++page) {
        marks.push_back(page == r / 8 ? static_cast<uint8_t>(1u << (r % 8)) : 0);
      }
    }
    transact(panel, data(marks.data(), marks.size()));
    transact(panel, c.settings);
    for (const auto& [row, ram_row] : c.rows) {
      EXPECT_EQ(ram_row, shown_ram_row(panel, row)) << "panel row " << row;
    }
  }
}

TEST_F(PanelTest, InverseAndEntireDisplayOn) {
  struct Case {
    const char* name;
    Bytes settings;
    std::function<bool(bool ram_bit, int y)> lit;
  };
  const Case cases[] = {
      {"A7 inverts", commands({0xA7}), [](bool bit, int) { return !bit; }},
      {"A6 returns to normal", commands({0xA7, 0xA6}), [](bool bit, int) { return bit; }},
      {"A5 lights every pixel", commands({0xA5}), [](bool, int) { return true; }},
      {"A4 resumes the RAM picture", commands({0xA5, 0xA4}), [](bool bit, int) { return bit; }},
      {"A5 wins over inverse", commands({0xA7, 0xA5}), [](bool, int) { return true; }},
      {"rows not scanned stay dark when inverted", commands({0xA8, 31, 0xA7}),
       [](bool bit, int y) { return y < 32 && !bit; }},
      {"rows not scanned stay dark when entirely on", commands({0xA8, 31, 0xA5}),
       [](bool, int y) { return y < 32; }},
  };
  const Frame frame = random_frame(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    transact(panel, commands({0x8D, 0x14, 0xAF, 0xA1, 0xC8, 0x20, 0x00}));
    transact(panel, data(frame.data(), frame.size()));
    transact(panel, c.settings);
    const Frame shown = picture(panel);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 128; ++x) {
        ASSERT_EQ(c.lit(frame_pixel(frame, x, y), y), frame_pixel(shown, x, y))
            << "x=" << x << " y=" << y;
      }
    }
    EXPECT_FALSE(panel.visible_pixel(-1, 0));
    EXPECT_FALSE(panel.visible_pixel(128, 0));
    EXPECT_FALSE(panel.visible_pixel(0, 64));
  }
}

// Where successive data bytes land for each addressing mode and window. The settings run first
// (they may write data too); then bytes 1, 2, 3... go in as one data transaction and must land
// at the listed (page, column) positions, leaving the rest of the RAM as it was.
TEST_F(PanelTest, WritePointerWalksTheWindow) {
  struct Case {
    const char* name;
    std::vector<Bytes> settings;
    std::vector<std::pair<int, int>> positions;  // (page, column) of byte 1, 2, ...
    int next_page, next_column;                  // pointer afterwards
  };
  const Case cases[] = {
      {"page mode: B2 and column 0x35 from the nibbles",
       {commands({0xB2, 0x05, 0x13})},
       {{2, 0x35}, {2, 0x36}, {2, 0x37}},
       2, 0x38},
      {"page mode: the column wraps to the window start, the page stays",
       {commands({0x21, 0x10, 0x7F, 0xB3, 0x0E, 0x17})},
       {{3, 126}, {3, 127}, {3, 0x10}},
       3, 0x11},
      {"horizontal: column window 10..12 over pages 6..7, wrapping to the start",
       {commands({0x20, 0x00, 0x21, 10, 12, 0x22, 6, 7})},
       {{6, 10}, {6, 11}, {6, 12}, {7, 10}, {7, 11}, {7, 12}, {6, 10}},
       6, 11},
      {"horizontal: the last column of the RAM goes on to the next page",
       {commands({0x20, 0x00, 0x21, 126, 127, 0x22, 0, 7})},
       {{0, 126}, {0, 127}, {1, 126}},
       1, 127},
      {"horizontal: a window ending before its start runs to column 127, then back",
       {commands({0x20, 0x00, 0x21, 126, 3, 0x22, 5, 5})},
       {{5, 126}, {5, 127}, {5, 126}},
       5, 127},
      {"horizontal: 21 and 22 restart the pointer at the window",
       {commands({0x20, 0x00}), Bytes{0x40, 0xEE, 0xEE, 0xEE},
        commands({0x21, 4, 127, 0x22, 1, 7})},
       {{1, 4}, {1, 5}},
       1, 6},
      {"horizontal: page and column commands are for page mode only",
       {commands({0x20, 0x00, 0x21, 0, 127, 0x22, 0, 7, 0xB5, 0x03, 0x12})},
       {{0, 0}},
       0, 1},
      {"vertical: down the pages first, then the next column",
       {commands({0x20, 0x01, 0x21, 0, 127, 0x22, 0, 7})},
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {0, 1}},
       1, 1},
      {"vertical: column window 5..6 over pages 2..3, wrapping to the start",
       {commands({0x20, 0x01, 0x21, 5, 6, 0x22, 2, 3})},
       {{2, 5}, {3, 5}, {2, 6}, {3, 6}, {2, 5}},
       3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    for (const Bytes& bytes : c.settings) transact(panel, bytes);
    Frame expected;
    std::memcpy(expected.data(), panel.gddram(), expected.size());
    Bytes values;
    for (size_t i = 0; i < c.positions.size(); ++i) {
      values.push_back(static_cast<uint8_t>(i + 1));
      expected[static_cast<size_t>(c.positions[i].first * 128 + c.positions[i].second)] =
          values.back();
    }
    transact(panel, data(values.data(), values.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(expected[i], panel.gddram()[i]) << "page " << i / 128 << " column " << i % 128;
    }
    EXPECT_EQ(c.next_page, panel.page_pointer());
    EXPECT_EQ(c.next_column, panel.column_pointer());
  }
}

// Co = 1 control bytes frame one byte each; a Co = 0 control byte hands the rest of the
// transaction to commands or data, where control-looking bytes are plain commands or data.
// Only bits 7 and 6 of a control byte count.
TEST_F(PanelTest, ControlBytesSelectCommandOrData) {
  const auto stream = [](uint8_t noise) {
    const uint8_t command = static_cast<uint8_t>(0x80 | noise);
    const uint8_t datum = static_cast<uint8_t>(0xC0 | noise);
    const uint8_t commands_follow = noise;
    return Bytes{command, 0xAF, command, 0x8D, command, 0x14, command, 0xC8, command, 0x45,
                 datum, 0x5A,
                 command, 0x81, datum, 0xA5, command, 0x33,  // data between opcode and argument
                 commands_follow, 0xA7, 0xC0, 0x40, 0x80};   // C0 scan, start line 0, 80 opcode
  };
  for (uint8_t noise : {uint8_t{0x00}, uint8_t{0x2A}, uint8_t{0x15}, uint8_t{0x3F}}) {
    SCOPED_TRACE("low bits " + std::to_string(noise));
    Ssd1306Panel panel;
    transact(panel, stream(noise));
    EXPECT_TRUE(panel.display_on());
    EXPECT_TRUE(panel.charge_pump_on());
    EXPECT_EQ(panel.gddram()[0], 0x5A);
    EXPECT_EQ(panel.gddram()[1], 0xA5);
    EXPECT_EQ(panel.gddram()[2], 0x00);
    EXPECT_EQ(panel.contrast(), 0x33);
    EXPECT_TRUE(panel.inverse());
    EXPECT_FALSE(panel.com_scan_remapped());
    EXPECT_EQ(panel.start_line(), 0);
    EXPECT_EQ(panel.unknown_commands(), 1u);  // the final 0x80 is an opcode, and not a known one
    EXPECT_EQ(panel.unknown_command_count(0x80), 1u);

    Ssd1306Panel data_panel;
    transact(data_panel, Bytes{static_cast<uint8_t>(0x40 | noise), 0x80, 0x00, 0xC0, 0xAF});
    EXPECT_EQ(0, std::memcmp(data_panel.gddram(), "\x80\x00\xC0\xAF", 4));
    EXPECT_FALSE(data_panel.display_on());
  }
}

// STOP ends the control state: the next transaction starts with a control byte again. A
// command still waiting for its arguments takes them from the next command bytes, as the
// display kit's start-up sends several commands and their arguments in separate writes.
TEST_F(PanelTest, StopResetsTheDecoder) {
  struct Case {
    const char* name;
    std::vector<Bytes> transactions;
    std::function<void(const Ssd1306Panel&)> check;
  };
  const Case cases[] = {
      {"contrast with its argument in the next write", {commands({0x81}), commands({0xAF})},
       [](const Ssd1306Panel& p) {
         EXPECT_EQ(p.contrast(), 0xAF);
         EXPECT_FALSE(p.display_on()) << "the argument is not read as a command";
       }},
      {"column window with one of two arguments", {commands({0x21, 5}), commands({0x40, 0xA7})},
       [](const Ssd1306Panel& p) {
         EXPECT_EQ(p.column_start(), 5);
         EXPECT_EQ(p.column_end(), 0x40);
         EXPECT_TRUE(p.inverse());
       }},
      {"charge pump argument after a data write", {commands({0x8D}), Bytes{0x40, 0x33}, commands({0x14})},
       [](const Ssd1306Panel& p) {
         EXPECT_TRUE(p.charge_pump_on());
         EXPECT_EQ(p.gddram()[0], 0x33);
       }},
      {"data stream", {Bytes{0x40, 0x11}, commands({0xAF})},
       [](const Ssd1306Panel& p) {
         EXPECT_EQ(p.gddram()[0], 0x11);
         EXPECT_EQ(p.gddram()[1], 0x00);
         EXPECT_TRUE(p.display_on());
       }},
      {"Co command control byte with nothing after it", {Bytes{0x80}, commands({0xA7})},
       [](const Ssd1306Panel& p) { EXPECT_TRUE(p.inverse()); }},
      {"Co data control byte with nothing after it", {Bytes{0xC0}, Bytes{0x40, 0x22}},
       [](const Ssd1306Panel& p) {
         EXPECT_EQ(p.gddram()[0], 0x22);
         EXPECT_EQ(p.gddram()[1], 0x00);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    for (const Bytes& bytes : c.transactions) transact(panel, bytes);
    c.check(panel);
    EXPECT_EQ(panel.unknown_commands(), 0u);
  }
}

TEST_F(PanelTest, UnknownCommandsAreCountedAndTakeNoArguments) {
  send(commands({0xFF, 0x23, 0x81, 0xFF, 0xA2, 0xFF, 0xAF, 0xC4}));
  send(Bytes{0x80, 0xFF, 0x80, 0xA7});
  EXPECT_EQ(panel_.unknown_commands(), 6u);
  EXPECT_EQ(panel_.unknown_command_count(0xFF), 3u);  // the argument of 81 is not one of them
  EXPECT_EQ(panel_.unknown_command_count(0x23), 1u);
  EXPECT_EQ(panel_.unknown_command_count(0xA2), 1u);
  EXPECT_EQ(panel_.unknown_command_count(0xC4), 1u);
  EXPECT_EQ(panel_.unknown_command_count(0x81), 0u);
  EXPECT_EQ(panel_.last_unknown_command(), 0xFF);
  EXPECT_EQ(panel_.contrast(), 0xFF);
  EXPECT_TRUE(panel_.display_on());  // AF right after unknown bytes is still a command
  EXPECT_TRUE(panel_.inverse());
  EXPECT_EQ(Ssd1306Panel::command_name(0xFF), nullptr);
  EXPECT_NE(Ssd1306Panel::command_name(0x81), nullptr);
  EXPECT_NE(Ssd1306Panel::command_name(0x4C), nullptr);
}

// The scroll set-up commands take their arguments; scrolling itself is not modelled, only
// counted. Arguments chosen to be commands of their own if they were run as such (40..7F a
// start line, AE display off, A7 inverse, FF unknown).
TEST(PanelScroll, SetUpCommandsConsumeTheirArgumentsAndAreCounted) {
  const struct {
    const char* name;
    std::vector<Bytes> transactions;
    uint64_t scroll_commands;
  } cases[] = {
      {"vertical scroll area A3, 2 arguments", {commands({0xA3, 0x00, 0x48})}, 1},
      {"horizontal scroll right 26, 6 arguments", {commands({0x26, 0x00, 0x40, 0xA7, 0x07, 0xFF, 0xAE})}, 1},
      {"horizontal scroll left 27, 6 arguments", {commands({0x27, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}, 1},
      {"vertical and right 29, 5 arguments", {commands({0x29, 0x00, 0x41, 0xA7, 0x07, 0x7F})}, 1},
      {"vertical and left 2A, 5 arguments", {commands({0x2A, 0xAE, 0xAE, 0xAE, 0xAE, 0xAE})}, 1},
      {"arguments in transactions of their own", {commands({0xA3}), commands({0x48}), Bytes{0x80, 0x7F}}, 1},
      {"set up, then activate", {commands({0xA3, 0x00, 0x40, 0x2F})}, 2},
      {"deactivating is not scrolling", {commands({0x2E})}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    transact(panel, commands({0x8D, 0x14, 0xAF}));
    for (const Bytes& bytes : c.transactions) transact(panel, bytes);
    EXPECT_EQ(panel.scroll_commands(), c.scroll_commands);
    EXPECT_EQ(panel.unknown_commands(), 0u);
    EXPECT_EQ(panel.start_line(), 0) << "an argument ran as a start-line command";
    EXPECT_FALSE(panel.inverse()) << "an argument ran as A7";
    EXPECT_TRUE(panel.display_on()) << "an argument ran as AE";
  }
  // The command after the arguments is a command again.
  Ssd1306Panel panel;
  transact(panel, commands({0xA3, 0x00, 0x48, 0x45}));
  EXPECT_EQ(panel.start_line(), 5);
}

TEST_F(PanelTest, FrameListenerFiresOncePerCompletedWindow) {
  const Frame frame = random_frame(4);
  struct Case {
    const char* name;
    std::function<void(PanelTest&)> send;
    int frames;
  };
  const auto page_mode_screen = [](PanelTest& t) {
    for (uint8_t page = 0; page < 8; ++page) {
      t.send(commands({static_cast<uint8_t>(0xB0 | page), 0x00, 0x10}));
      Bytes bytes(129, 0x5A);
      bytes[0] = 0x40;
      t.send(bytes);
    }
  };
  const Case cases[] = {
      {"one full frame in 32-byte chunks", [&](PanelTest& t) { t.load_frame(frame); }, 1},
      {"two full frames",
       [&](PanelTest& t) {
         t.load_frame(frame);
         t.load_frame(frame, 128);
       },
       2},
      {"one byte short of a frame",
       [&](PanelTest& t) {
         t.send(commands({0x20, 0x00}));
         t.send(data(frame.data(), 1023));
       },
       0},
      {"a 2x1 window filled twice in one transaction",
       [](PanelTest& t) {
         t.send(commands({0x20, 0x00, 0x21, 0, 1, 0x22, 0, 0}));
         t.send(Bytes{0x40, 1, 2, 3, 4});
       },
       1},
      {"vertical mode, full screen",
       [&](PanelTest& t) {
         t.send(commands({0x20, 0x01}));
         t.send(data(frame.data(), 1024));
       },
       1},
      {"page mode, every page written", page_mode_screen, 1},
      {"page mode, one page written", [](PanelTest& t) { t.send(Bytes(129, 0x40)); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_ = Ssd1306Panel();
    int calls = 0;
    panel_.set_frame_listener([&] { ++calls; });
    c.send(*this);
    EXPECT_EQ(c.frames, calls);
    EXPECT_EQ(static_cast<uint64_t>(c.frames), panel_.frames_completed());
  }
}

// The listener runs at STOP, after every byte of the transaction, so a picture taken there
// shows the whole transfer.
TEST_F(PanelTest, FrameListenerRunsAtStop) {
  const Frame frame = random_frame(5);
  power_up();
  send(commands({0xA1, 0xC8, 0x20, 0x00}));
  Frame seen{};
  uint64_t bytes_at_call = 0;
  panel_.set_frame_listener([&] {
    seen = picture(panel_);
    bytes_at_call = panel_.data_bytes();
  });
  Bytes transfer = data(frame.data(), frame.size());
  transfer.insert(transfer.end(), {0xAB, 0xCD});  // the start of the next frame
  send(transfer);
  EXPECT_EQ(bytes_at_call, 1026u);
  Frame expected = frame;
  expected[0] = 0xAB;
  expected[1] = 0xCD;
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(panel_.frames_completed(), 1u);
}

// The picture as a whole equals the picture pixel by pixel: in the kit's orientation (where
// it is the RAM itself) and one setting away from it in every direction.
TEST_F(PanelTest, VisibleImageEqualsEveryVisiblePixel) {
  const struct {
    const char* name;
    Bytes setting;
  } cases[] = {
      {"kit orientation", commands({0xE3})}, {"segment remap off", commands({0xA0})},
      {"COM scan normal", commands({0xC0})},  {"start line 1", commands({0x41})},
      {"offset 1", commands({0xD3, 0x01})},   {"48 rows", commands({0xA8, 0x2F})},
      {"inverse", commands({0xA7})},          {"entire display on", commands({0xA5})},
      {"display off", commands({0xAE})},      {"charge pump off", commands({0x8D, 0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ssd1306Panel panel;
    transact(panel, commands({0x8D, 0x14, 0xAF, 0xA1, 0xC8, 0x20, 0x00}));
    const Frame frame = random_frame(5);
    transact(panel, commands({0x21, 0, 127, 0x22, 0, 7}));
    transact(panel, data(frame.data(), frame.size()));
    transact(panel, c.setting);
    const Frame shown = picture(panel);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x) ASSERT_EQ(frame_pixel(shown, x, y), panel.visible_pixel(x, y)) << x << "," << y;
    if (std::string(c.name) == "kit orientation") {
      EXPECT_EQ(shown, frame);
    }
  }
}

// Random traffic: transactions of random length, mostly starting with a control byte of a
// random kind, sometimes with random low bits or a random first byte. Nothing may crash (run
// under the address and undefined-behaviour sanitizers) and every register stays in range.
TEST_F(PanelTest, RandomTrafficKeepsEveryGetterSane) {
  std::mt19937 rng(20240611);
  uint64_t frames_seen = 0;
  panel_.set_frame_listener([&] { ++frames_seen; });
  bool was_lit = false;
  for (int transaction = 0; transaction < 20000; ++transaction) {
    const size_t length = rng() % 48;
    Bytes bytes;
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
    if (!bytes.empty() && rng() % 8 != 0) {
      const uint8_t kinds[] = {0x00, 0x40, 0x80, 0xC0};
      bytes[0] = static_cast<uint8_t>(kinds[rng() % 4] | (rng() % 4 == 0 ? rng() & 0x3F : 0));
    }
    if (transaction % 97 == 0) bytes = commands({0x8D, 0x14, 0xAF, 0xA4});  // keep it visible
    transact(panel_, bytes);

    ASSERT_LT(panel_.column_pointer(), 128);
    ASSERT_LT(panel_.page_pointer(), 8);
    ASSERT_LT(panel_.column_start(), 128);
    ASSERT_LT(panel_.column_end(), 128);
    ASSERT_LT(panel_.page_start(), 8);
    ASSERT_LT(panel_.page_end(), 8);
    ASSERT_LT(panel_.start_line(), 64);
    ASSERT_LT(panel_.display_offset(), 64);
    ASSERT_GE(panel_.multiplex(), 15);
    ASSERT_LE(panel_.multiplex(), 63);
    const Mode mode = panel_.addressing_mode();
    ASSERT_TRUE(mode == Mode::horizontal || mode == Mode::vertical || mode == Mode::page);
    if (transaction % 50 == 0) {
      const Frame shown = picture(panel_);
      const int lit = lit_pixels(panel_);
      int lit_in_image = 0;
      for (uint8_t byte : shown) lit_in_image += static_cast<int>(std::bitset<8>(byte).count());
      ASSERT_EQ(lit, lit_in_image);
      if (!(panel_.display_on() && panel_.charge_pump_on())) {
        ASSERT_EQ(lit, 0);
      }
      was_lit = was_lit || lit > 0;
    }
  }
  uint64_t unknown_sum = 0;
  for (int opcode = 0; opcode < 256; ++opcode) {
    const uint32_t count = panel_.unknown_command_count(static_cast<uint8_t>(opcode));
    if (Ssd1306Panel::command_name(static_cast<uint8_t>(opcode)) != nullptr) {
      ASSERT_EQ(count, 0u) << opcode;
    }
    unknown_sum += count;
  }
  EXPECT_EQ(unknown_sum, panel_.unknown_commands());
  EXPECT_EQ(frames_seen, panel_.frames_completed());
  // The traffic reached the interesting states, so the checks above were not vacuous.
  EXPECT_GT(panel_.unknown_commands(), 0u);
  EXPECT_GT(frames_seen, 0u);
  EXPECT_GT(panel_.data_bytes(), 0u);
  EXPECT_TRUE(was_lit);
}

}  // namespace

namespace {

// Hands a transaction's bytes to the panel one write_byte() at a time: the bus's byte-wise
// path, for comparison with the block the controller hands over.
class ByteWise : public board::I2cDevice {
 public:
  explicit ByteWise(Ssd1306Panel& panel) : panel_(panel) {}
  bool begin_write() override { return panel_.begin_write(); }
  bool write_byte(uint8_t byte) override { return panel_.write_byte(byte); }
  void end() override { panel_.end(); }

 private:
  Ssd1306Panel& panel_;
};

// Everything the panel lets one see, as one comparable list of numbers.
std::vector<uint64_t> observable(const Ssd1306Panel& p) {
  std::vector<uint64_t> v(p.gddram(), p.gddram() + Ssd1306Panel::kRamBytes);
  const uint64_t registers[] = {p.display_on(), p.charge_pump_on(), p.contrast(), p.inverse(),
                                p.entire_display_on(), p.segment_remap(), p.com_scan_remapped(), p.start_line(),
                                p.display_offset(), p.multiplex(), p.clock_divide(), p.precharge(), p.vcomh(),
                                p.com_pins(), p.scroll_active(), static_cast<uint64_t>(p.addressing_mode()),
                                p.column_pointer(), p.page_pointer(), p.column_start(), p.column_end(),
                                p.page_start(), p.page_end(), p.unknown_commands(), p.last_unknown_command(),
                                p.scroll_commands(), p.data_bytes(), p.frames_completed()};
  v.insert(v.end(), std::begin(registers), std::end(registers));
  return v;
}

// Random traffic through two buses: one hands the panel whole blocks (its fast path for
// horizontal-mode data), the other one byte at a time. Windows of every shape (the end before
// the start included), all three addressing modes, data streams longer than a row or the
// whole RAM, Co-framed bytes and random bytes: both panels must agree after every transaction.
// The block bus also gets some of the traffic as chunked writes (a frame's way: the first byte
// of the transaction ahead of each chunk), the byte-wise bus the same transactions one by one.
// Unobserved, the block bus takes chunked writes as one operation while nothing is due on its
// clock; events now and then fall within them (both clocks alike), and the panels must agree
// at those instants too.
TEST(PanelBus, BlockAndByteWisePathsAgreeOnRandomTraffic) {
  for (const bool observed : {true, false}) {
  SCOPED_TRACE(observed ? "observed" : "unobserved");
  board::Clock clock_block, clock_bytes;
  board::I2cController bus_block(clock_block), bus_bytes(clock_bytes);
  Ssd1306Panel block, bytes;
  ByteWise byte_wise(bytes);
  bus_block.attach(0x3C, &block);
  bus_bytes.attach(0x3C, &byte_wise);
  uint64_t frames_block = 0, frames_bytes = 0;
  block.set_frame_listener([&] { ++frames_block; });
  bytes.set_frame_listener([&] { ++frames_bytes; });
  std::vector<board::I2cTransaction> seen_block, seen_bytes;
  if (observed) {
    bus_block.set_observer([&](const board::I2cTransaction& t) { seen_block.push_back(t); });
    bus_bytes.set_observer([&](const board::I2cTransaction& t) { seen_bytes.push_back(t); });
  }
  std::vector<std::vector<uint64_t>> then_block, then_bytes;  // the panels at each event

  std::mt19937 rng(77);
  const auto any = [&](unsigned n) { return static_cast<uint8_t>(rng() % n); };
  uint64_t horizontal_data = 0, chunked = 0;
  for (int transaction = 0; transaction < 30000; ++transaction) {
    Bytes t;
    switch (rng() % 6) {
      case 0:  // addressing mode, windows and page-mode pointer commands
        t = commands({0x20, any(4), 0x21, any(128), any(128), 0x22, any(8), any(8)});
        if (rng() % 2) t.insert(t.end(), {static_cast<uint8_t>(0xB0 | any(8)), any(16), static_cast<uint8_t>(0x10 | any(8))});
        break;
      case 1:
      case 2: {  // a data stream, often longer than a row
        t = {static_cast<uint8_t>(0x40 | (rng() % 4 == 0 ? any(64) : 0))};
        const size_t length = rng() % 3 == 0 ? rng() % 1400 : rng() % 40;
        for (size_t i = 0; i < length; ++i) t.push_back(static_cast<uint8_t>(rng()));
        break;
      }
      case 3:  // Co framing: single bytes of either kind, then maybe a stream
        for (int i = 0, n = 1 + any(6); i < n; ++i) t.insert(t.end(), {static_cast<uint8_t>(0x80 | (any(2) << 6)), any(255)});
        if (rng() % 2) t.insert(t.end(), {0x40, any(255), any(255), any(255)});
        break;
      case 4:  // horizontal mode with the whole screen as window, then a frame in 31-byte pieces
        t = commands({0x20, 0x00, 0x21, 0, 127, 0x22, 0, 7});
        break;
      default:  // anything
        for (size_t i = 0, n = rng() % 48; i < n; ++i) t.push_back(static_cast<uint8_t>(rng()));
        break;
    }
    if (block.addressing_mode() == Mode::horizontal && !t.empty() && (t[0] & 0xC0) == 0x40) horizontal_data += t.size() - 1;
    if (rng() % 8 == 0) {
      const uint64_t at = clock_block.now_ns() + rng() % 40000000;  // within the next 40 ms
      clock_block.schedule(at, [&] { then_block.push_back(observable(block)); });
      clock_bytes.schedule(at, [&] { then_bytes.push_back(observable(bytes)); });
    }
    const unsigned route = rng() % 3;  // 0: one write; 1: one chunk; 2: chunks of 31 or any size
    if (route != 0 && t.size() >= 2) {
      const size_t chunk = route == 1 ? t.size() - 1 : (rng() % 2 ? 31 : 1 + rng() % 140);
      bus_block.write_chunks(0x3C, t[0], t.data() + 1, t.size() - 1, chunk);
      for (size_t sent = 1; sent < t.size(); sent += chunk) {
        Bytes part{t[0]};
        part.insert(part.end(), t.begin() + static_cast<long>(sent),
                    t.begin() + static_cast<long>(std::min(sent + chunk, t.size())));
        bus_bytes.write(0x3C, part.data(), part.size());
        ++chunked;
      }
    } else {
      ASSERT_EQ(bus_block.write(0x3C, t.data(), t.size()), bus_bytes.write(0x3C, t.data(), t.size()));
    }
    ASSERT_EQ(observable(block), observable(bytes)) << "transaction " << transaction;
    ASSERT_EQ(frames_block, frames_bytes) << "transaction " << transaction;
    ASSERT_EQ(then_block.size(), then_bytes.size()) << "transaction " << transaction;
  }
  for (size_t i = 0; i < then_block.size(); ++i) ASSERT_EQ(then_block[i], then_bytes[i]) << "event " << i;
  ASSERT_EQ(seen_block.size(), seen_bytes.size());
  for (size_t i = 0; i < seen_block.size(); ++i) {
    ASSERT_EQ(seen_block[i].bytes, seen_bytes[i].bytes) << i;
    ASSERT_EQ(seen_block[i].bytes_acked, seen_bytes[i].bytes_acked) << i;
    ASSERT_EQ(seen_block[i].start_ns, seen_bytes[i].start_ns) << i;
    ASSERT_EQ(seen_block[i].end_ns, seen_bytes[i].end_ns) << i;
  }
  EXPECT_EQ(clock_block.now_ns(), clock_bytes.now_ns());
  EXPECT_EQ(bus_block.transactions(), bus_bytes.transactions());
  EXPECT_EQ(bus_block.bytes_on_wire(), bus_bytes.bytes_on_wire());
  // The fast paths were taken, over row ends and whole-RAM wraps, in writes and in chunks.
  EXPECT_GT(horizontal_data, 100000u);
  EXPECT_GT(frames_block, 50u);
  EXPECT_GT(chunked, 10000u);
  EXPECT_GT(then_block.size(), 1000u);
  }
}

// A device that refuses a byte ends the transaction there on the block path too: the refused
// byte is clocked out and counted on the wire, nothing after it reaches the device.
TEST(PanelBus, ARefusedByteEndsTheBlockAsItEndsTheByteWiseWrite) {
  struct Refuser : board::I2cDevice {
    bool begin_write() override { return true; }
    bool write_byte(uint8_t b) override {
      got.push_back(b);
      return got.size() < limit;
    }
    void end() override {}
    size_t limit;
    Bytes got;
  };
  for (size_t limit : {1u, 3u, 6u, 7u}) {
    board::Clock clock;
    board::I2cController bus(clock);
    Refuser device;
    device.limit = limit;
    bus.attach(0x20, &device);
    board::I2cTransaction seen;
    bus.set_observer([&](const board::I2cTransaction& t) { seen = t; });
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    const board::I2cResult result = bus.write(0x20, data, sizeof(data));
    const size_t clocked = std::min<size_t>(limit, 6);
    EXPECT_EQ(result, limit <= 6 ? board::I2cResult::data_nack : board::I2cResult::ok) << limit;
    EXPECT_EQ(device.got, Bytes(data, data + clocked)) << limit;
    EXPECT_EQ(seen.bytes.size(), clocked) << limit;
    EXPECT_EQ(seen.bytes_acked, limit <= 6 ? limit - 1 : 6) << limit;
    EXPECT_EQ(clock.now_ns(), board::I2cController::transaction_ns(100000, 1 + clocked)) << limit;
  }
}

}  // namespace
