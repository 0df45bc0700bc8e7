// The display kit: its I2C traffic, frame buffer layout, line drawing and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Adafruit_SSD1306.h"
#include "Wire.h"
#include "board/board.h"
#include "platform/board_link.h"
#include "platform/font.h"
#include "platform/splash.h"

namespace {

// A board with something that acknowledges at 0x3C and a log of every transaction.
class Kit : public ::testing::Test {
 protected:
  struct Listener : board::I2cDevice {
    bool begin_write() override { return true; }
    bool write_byte(uint8_t) override { return true; }
    void end() override {}
  };

  void SetUp() override {
    hw.clock().set_stop_at(100 * board::kNsPerSecond);
    hw.i2c().attach(0x3C, &listener);
    hw.i2c().set_observer([this](const board::I2cTransaction& t) { log.push_back(t); });
    platform::attach_board(&hw);
    Wire.end();  // every test starts with the bus not yet running
  }
  void TearDown() override { platform::attach_board(nullptr); }

  void begin() {
    ASSERT_TRUE(kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
    log.clear();
  }
  std::set<std::pair<int, int>> lit_pixels() {
    std::set<std::pair<int, int>> lit;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x)
        if (kit.getPixel(static_cast<int16_t>(x), static_cast<int16_t>(y))) lit.insert({x, y});
    return lit;
  }

  board::Board hw;
  Listener listener;
  std::vector<board::I2cTransaction> log;
  Adafruit_SSD1306 kit{128, 64, &Wire, -1, 400000, 100000};
};

size_t bytes_on_wire(const std::vector<board::I2cTransaction>& log) {
  size_t n = 0;
  for (const auto& t : log) n += 1 + t.bytes.size();
  return n;
}

TEST_F(Kit, ConstructionTouchesNothing) {
  EXPECT_EQ(kit.getBuffer(), nullptr);
  EXPECT_EQ(hw.i2c().transactions(), 0u);
  EXPECT_EQ(kit.getCursorX(), 0);
  EXPECT_EQ(kit.getCursorY(), 0);
}

TEST_F(Kit, BeginSendsTheInitialisationInTwelveTransactionsAt400kHz) {
  ASSERT_TRUE(kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(bytes_on_wire(log), 50u);
  std::vector<uint8_t> commands;
  for (const auto& t : log) {
    EXPECT_EQ(t.address, 0x3C);
    EXPECT_EQ(t.clock_hz, 400000u);
    ASSERT_GE(t.bytes.size(), 2u);
    EXPECT_EQ(t.bytes[0], 0x00) << "command stream control byte";
    commands.insert(commands.end(), t.bytes.begin() + 1, t.bytes.end());
  }
  const std::vector<uint8_t> expected = {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA1,
                                         0xC8, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(hw.i2c().clock_hz(), 100000u) << "the bus returns to 100 kHz afterwards";
  EXPECT_NE(kit.getBuffer(), nullptr);
}

TEST_F(Kit, BeginFailsBeforeAnyTrafficWhenMemoryRunsOut) {
  hw.set_allocation_fails(true);
  EXPECT_FALSE(kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
  EXPECT_EQ(hw.i2c().transactions(), 0u);
  EXPECT_EQ(kit.getBuffer(), nullptr);
}

TEST_F(Kit, BeginLeavesTheSplashInTheBufferAndClearDisplayRemovesIt) {
  begin();
  const auto splash = lit_pixels();
  ASSERT_FALSE(splash.empty());
  for (const auto& p : splash) {
    EXPECT_GE(p.first, 23);
    EXPECT_LT(p.first, 23 + 82);
  }
  kit.clearDisplay();
  EXPECT_TRUE(lit_pixels().empty());
  EXPECT_EQ(log.size(), 0u) << "clearing is no I/O";
}

TEST_F(Kit, DisplaySendsTheWholeBufferIn36Transactions) {
  begin();
  kit.clearDisplay();
  uint8_t* buffer = kit.getBuffer();
  for (int i = 0; i < 1024; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint64_t start = hw.clock().now_ns();
  kit.display();
  ASSERT_EQ(log.size(), 36u);
  EXPECT_EQ(bytes_on_wire(log), 1102u);
  EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x00, 0x22, 0x00, 0xFF, 0x21, 0x00}));
  EXPECT_EQ(log[1].bytes, (std::vector<uint8_t>{0x00, 0x7F}));
  std::vector<uint8_t> data;
  for (size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i].bytes[0], 0x40) << "display data control byte";
    EXPECT_LE(log[i].bytes.size(), 32u) << "at most 31 data bytes a write";
    EXPECT_EQ(log[i].clock_hz, 400000u);
    data.insert(data.end(), log[i].bytes.begin() + 1, log[i].bytes.end());
  }
  EXPECT_EQ(data, std::vector<uint8_t>(buffer, buffer + 1024));
  // 1102 bytes of nine clocks, plus START and STOP of each transaction, at 2.5 us a clock.
  EXPECT_EQ(hw.clock().now_ns() - start, (1102u * 9 + 36 * 2) * 2500u);
  EXPECT_EQ(hw.i2c().clock_hz(), 100000u);
}

TEST_F(Kit, WithoutAPanelEveryTransactionEndsAfterItsAddress) {
  hw.i2c().detach(0x3C);
  begin();
  const uint64_t start = hw.clock().now_ns();
  kit.display();
  ASSERT_EQ(log.size(), 36u);
  for (const auto& t : log) {
    EXPECT_FALSE(t.address_acked);
    EXPECT_TRUE(t.bytes.empty());
  }
  EXPECT_EQ(hw.clock().now_ns() - start, 36u * 11 * 2500u);  // about 1 ms
}

TEST_F(Kit, PixelLayoutIsPageMajorWithBitZeroOnTop) {
  begin();
  kit.clearDisplay();
  const int cases[][3] = {{0, 0, 0}, {127, 0, 127}, {0, 7, 0}, {0, 8, 128}, {5, 63, 7 * 128 + 5}, {127, 63, 1023}};
  for (const auto& c : cases) {
    kit.clearDisplay();
    kit.drawPixel(static_cast<int16_t>(c[0]), static_cast<int16_t>(c[1]), SSD1306_WHITE);
    EXPECT_EQ(kit.getBuffer()[c[2]], 1u << (c[1] % 8)) << c[0] << "," << c[1];
  }
  kit.clearDisplay();
  kit.drawPixel(-1, 0, SSD1306_WHITE);
  kit.drawPixel(128, 0, SSD1306_WHITE);
  kit.drawPixel(0, 64, SSD1306_WHITE);
  EXPECT_TRUE(lit_pixels().empty()) << "pixels off the screen are ignored";
  kit.drawPixel(3, 3, SSD1306_WHITE);
  kit.drawPixel(3, 3, SSD1306_BLACK);
  EXPECT_TRUE(lit_pixels().empty());
}

// The pixels a one-column segment lights, from the rule: D = 0 two pixels on the row; else
// one pixel on each of the D + 1 rows, the top D/2 + 1 rows in the upper end's column.
std::set<std::pair<int, int>> segment_rule(int x, int y1, int y2) {
  std::set<std::pair<int, int>> lit;
  if (y1 == y2) return {{x, y1}, {x + 1, y1}};
  const int top = std::min(y1, y2);
  const int d = std::abs(y1 - y2);
  const int upper_column = y1 < y2 ? x : x + 1;
  const int other_column = y1 < y2 ? x + 1 : x;
  for (int i = 0; i <= d; ++i) lit.insert({i <= d / 2 ? upper_column : other_column, top + i});
  return lit;
}

TEST_F(Kit, OneColumnSegmentsLightExactlyTheRulePixels) {
  begin();
  for (int d : {0, 1, 2, 3, 26, 53}) {
    for (bool rising : {false, true}) {
      const int x = 40;
      const int y1 = rising ? 63 : 63 - d;
      const int y2 = rising ? 63 - d : 63;
      kit.clearDisplay();
      kit.drawLine(static_cast<int16_t>(x), static_cast<int16_t>(y1), static_cast<int16_t>(x + 1),
                   static_cast<int16_t>(y2), SSD1306_WHITE);
      EXPECT_EQ(lit_pixels(), segment_rule(x, y1, y2)) << "D = " << d << (rising ? " rising" : " falling");
    }
  }
  // The worked jump: from row 63 to row 10 lights rows 10..36 in the right column and 37..63
  // in the left one.
  kit.clearDisplay();
  kit.drawLine(5, 63, 6, 10, SSD1306_WHITE);
  const auto lit = lit_pixels();
  EXPECT_EQ(lit.size(), 54u);
  EXPECT_TRUE(lit.count({6, 10}) && lit.count({6, 36}) && lit.count({5, 37}) && lit.count({5, 63}));
  EXPECT_FALSE(lit.count({6, 37}) || lit.count({5, 36}));
}

TEST_F(Kit, LongLinesLightBothEnds) {
  begin();
  const int lines[][4] = {{0, 0, 127, 63}, {127, 0, 0, 63}, {10, 50, 100, 5}, {3, 3, 3, 60}, {0, 20, 127, 20}};
  for (const auto& l : lines) {
    kit.clearDisplay();
    kit.drawLine(static_cast<int16_t>(l[0]), static_cast<int16_t>(l[1]), static_cast<int16_t>(l[2]),
                 static_cast<int16_t>(l[3]), SSD1306_WHITE);
    const auto lit = lit_pixels();
    EXPECT_TRUE(lit.count({l[0], l[1]}) && lit.count({l[2], l[3]}));
    EXPECT_EQ(lit.size(), static_cast<size_t>(std::max(std::abs(l[2] - l[0]), std::abs(l[3] - l[1])) + 1));
  }
}

// A surface that only knows single pixels: every run goes through drawPixel one by one.
class PixelCanvas : public Adafruit_GFX {
 public:
  PixelCanvas() : Adafruit_GFX(128, 64) {}
  void drawPixel(int16_t x, int16_t y, uint16_t color) override {
    if (x < 0 || x >= 128 || y < 0 || y >= 64) return;
    if (color == SSD1306_WHITE) lit.insert({x, y});
    if (color == SSD1306_BLACK) lit.erase({x, y});
  }
  std::set<std::pair<int, int>> lit;
};

// Bresenham's line a pixel at a time, the way it is usually written: the kit finds its runs
// with a division each and must light exactly these pixels.
std::set<std::pair<int, int>> stepped_line(int x0, int y0, int x1, int y1) {
  const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
  if (steep) std::swap(x0, y0), std::swap(x1, y1);
  if (x0 > x1) std::swap(x0, x1), std::swap(y0, y1);
  const int dx = x1 - x0, dy = std::abs(y1 - y0), ystep = y0 < y1 ? 1 : -1;
  std::set<std::pair<int, int>> lit;
  for (int x = x0, y = y0, err = dx / 2; x <= x1; ++x) {
    const int px = steep ? y : x, py = steep ? x : y;
    if (px >= 0 && px < 128 && py >= 0 && py < 64) lit.insert({px, py});
    err -= dy;
    if (err < 0) y += ystep, err += dx;
  }
  return lit;
}

// The kit's lines (byte-wise runs, and its own path for neighbouring columns) and the generic
// line on a surface of single pixels light exactly the stepped line's pixels.
TEST_F(Kit, LinesLightTheSteppedBresenhamPixelsAsRunsAndAsSinglePixels) {
  begin();
  uint32_t seed = 12345;
  const auto next = [&seed](int lo, int hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + static_cast<int>((seed >> 8) % static_cast<uint32_t>(hi - lo + 1));
  };
  for (int i = 0; i < 3000; ++i) {
    // Ends up to 20 pixels off every edge, so that runs are clipped on all sides; plumb and
    // level lines, and many between neighbouring columns (each segment of a trace is one).
    const int16_t x0 = static_cast<int16_t>(next(-20, 147)), y0 = static_cast<int16_t>(next(-20, 83));
    const int16_t x1 = static_cast<int16_t>(i % 3 == 0 ? x0 : i % 2 ? x0 + (next(0, 1) ? 1 : -1) : next(-20, 147));
    const int16_t y1 = static_cast<int16_t>(i % 5 ? next(-20, 83) : y0);
    kit.clearDisplay();
    PixelCanvas reference;
    kit.drawLine(x0, y0, x1, y1, SSD1306_WHITE);
    reference.drawLine(x0, y0, x1, y1, SSD1306_WHITE);
    const auto expected = stepped_line(x0, y0, x1, y1);
    ASSERT_EQ(lit_pixels(), expected) << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ")";
    ASSERT_EQ(reference.lit, expected) << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ")";
  }
  // Clearing runs across page boundaries leaves the neighbours alone.
  kit.fillScreen(SSD1306_WHITE);
  kit.drawFastVLine(7, 5, 20, SSD1306_BLACK);
  kit.drawFastHLine(-3, 40, 10, SSD1306_BLACK);
  for (int y = 0; y < 64; ++y) EXPECT_EQ(kit.getPixel(7, static_cast<int16_t>(y)), y < 5 || y >= 25) << y;
  for (int x = 0; x < 10; ++x) EXPECT_EQ(kit.getPixel(static_cast<int16_t>(x), 40), x >= 7) << x;
  EXPECT_TRUE(kit.getPixel(6, 10) && kit.getPixel(8, 10));
}

// A kit of any size the driver may be given, begun, with a frame buffer of random bytes to
// draw on, kept so that every drawing can start from the same picture.
struct Canvas {
  Canvas(uint8_t w, uint8_t h) : kit(w, h, &Wire, -1, 400000, 100000) {
    EXPECT_TRUE(kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
    uint32_t seed = 2024u + w * 131u + h;
    picture.resize(static_cast<size_t>(w) * ((h + 7) / 8));
    for (auto& byte : picture) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(seed >> 24);
    }
  }
  void restore() { std::copy(picture.begin(), picture.end(), kit.getBuffer()); }
  std::vector<uint8_t> buffer() { return {kit.getBuffer(), kit.getBuffer() + picture.size()}; }
  Adafruit_SSD1306 kit;
  std::vector<uint8_t> picture;
};

// The kit's buffer layout drawn on only through drawPixel: the generic line, runs and text
// of the display kit, a pixel at a time.
class PixelBuffer : public Adafruit_GFX {
 public:
  PixelBuffer(int16_t w, int16_t h, std::vector<uint8_t> picture) : Adafruit_GFX(w, h), bytes(std::move(picture)) {}
  void drawPixel(int16_t x, int16_t y, uint16_t color) override {
    if (x < 0 || x >= width() || y < 0 || y >= height()) return;
    uint8_t& byte = bytes[static_cast<size_t>(x + (y / 8) * width())];
    const auto bit = static_cast<uint8_t>(1u << (y % 8));
    if (color == SSD1306_WHITE) byte |= bit;
    if (color == SSD1306_BLACK) byte &= static_cast<uint8_t>(~bit);
    if (color == SSD1306_INVERSE) byte ^= bit;
  }
  std::vector<uint8_t> bytes;
};

const struct PanelSize {
  uint8_t w, h;
} kPanelSizes[] = {{128, 64}, {128, 32}, {96, 60}, {64, 72}};

// A line between neighbouring columns (each segment of a trace) drawn by the kit and a pixel
// at a time on the same picture: the buffers agree byte for byte. Every pair of end rows from
// above the screen to below it, both directions, at both edges and inside, on panels of
// several heights (one not a whole number of pages, one taller than the usual 64 rows); lit,
// and a sample in the other colours.
TEST_F(Kit, LinesBetweenNeighbouringColumnsLightThePixelsOfTheGenericLine) {
  for (const PanelSize size : kPanelSizes) {
    Canvas canvas(size.w, size.h);
    for (int left : {-1, 0, 1, size.w / 2, size.w - 2, size.w - 1})
      for (int y0 = -2; y0 <= size.h + 1; ++y0)
        for (int y1 = -2; y1 <= size.h + 1; ++y1)
          for (bool rightwards : {true, false})
            for (uint16_t color : {SSD1306_WHITE, SSD1306_BLACK, SSD1306_INVERSE}) {
              if (color != SSD1306_WHITE && (y0 + 3 * y1) % 7 != 0) continue;
              const int16_t xa = static_cast<int16_t>(rightwards ? left : left + 1);
              const int16_t xb = static_cast<int16_t>(rightwards ? left + 1 : left);
              canvas.restore();
              canvas.kit.drawLine(xa, static_cast<int16_t>(y0), xb, static_cast<int16_t>(y1), color);
              PixelBuffer pixels(size.w, size.h, canvas.picture);
              pixels.drawLine(xa, static_cast<int16_t>(y0), xb, static_cast<int16_t>(y1), color);
              ASSERT_EQ(canvas.buffer(), pixels.bytes)
                  << int(size.w) << "x" << int(size.h) << " panel: (" << xa << "," << y0 << ")-(" << xb << "," << y1
                  << ") colour " << color;
            }
  }
}

// Trace segments on displays of the panel's size: the one begun last draws them with the
// size as constants, the others read it from the object. Traces of random rows (level, steps of
// a few rows, jumps over the whole height, either direction) on three displays in turn, mixed
// with text, single pixels, runs, clears, frame transfers and reads, light exactly the pixels
// of the same drawing done a pixel at a time, and a buffer handed out holds them at once.
TEST_F(Kit, TraceSegmentsOnPanelSizedDisplaysLightThePixelsOfThePixelByPixelDrawing) {
  begin();
  Adafruit_SSD1306 second(128, 64, &Wire, -1, 400000, 100000), handed_out(128, 64, &Wire, -1, 400000, 100000);
  ASSERT_TRUE(second.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
  ASSERT_TRUE(handed_out.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
  uint8_t* const raw = handed_out.getBuffer();
  Adafruit_SSD1306* const kits[] = {&kit, &second, &handed_out};
  std::vector<PixelBuffer> pixels(3, PixelBuffer(128, 64, std::vector<uint8_t>(1024, 0)));
  for (Adafruit_SSD1306* k : kits) k->clearDisplay();
  const auto same_pixels = [&](int which) {
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 128; ++x) {
        const bool want = pixels[which].bytes[static_cast<size_t>(x + 128 * (y / 8))] & (1u << (y % 8));
        if (kits[which]->getPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)) != want) return false;
      }
    return true;
  };
  std::mt19937 rng(2718);
  const auto next = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  for (int round = 0; round < 300; ++round) {
    const int which = next(0, 2);
    Adafruit_SSD1306& k = *kits[which];
    PixelBuffer& p = pixels[static_cast<size_t>(which)];
    int y = next(0, 63);
    for (int x = 0; x < 127; x += next(1, 2)) {
      const int kind = next(0, 3);
      const int ny = kind == 0 ? y : kind == 1 ? std::clamp(y + next(-3, 3), 0, 63) : kind == 2 ? next(0, 63) : 63 - y;
      const bool leftward = next(0, 1) == 1;
      const auto draw = [&](Adafruit_GFX& g) {
        if (leftward)
          g.drawLine(static_cast<int16_t>(x + 1), static_cast<int16_t>(ny), static_cast<int16_t>(x),
                     static_cast<int16_t>(y), SSD1306_WHITE);
        else
          g.drawLine(static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + 1),
                     static_cast<int16_t>(ny), SSD1306_WHITE);
      };
      draw(k);
      draw(p);
      y = ny;
    }
    const auto both = [&](auto&& f) {
      f(static_cast<Adafruit_GFX&>(k));
      f(static_cast<Adafruit_GFX&>(p));
    };
    switch (next(0, 6)) {
      case 0: {
        const int16_t cx = static_cast<int16_t>(next(-3, 120)), cy = static_cast<int16_t>(next(-3, 60));
        both([&](Adafruit_GFX& g) {
          g.setTextColor(SSD1306_WHITE);
          g.setCursor(cx, cy);
          g.print("V: 1.234V");
        });
        break;
      }
      case 1: {
        const int16_t px = static_cast<int16_t>(next(0, 127)), py = static_cast<int16_t>(next(0, 63));
        const uint16_t color = static_cast<uint16_t>(next(0, 2));
        both([&](Adafruit_GFX& g) { g.drawPixel(px, py, color); });
        both([&](Adafruit_GFX& g) { g.drawFastHLine(0, py, 20, SSD1306_INVERSE); });
        break;
      }
      case 2:
        k.clearDisplay();
        p.bytes.assign(1024, 0);
        break;
      case 3: {
        log.clear();
        k.display();
        std::vector<uint8_t> sent;
        for (const auto& t : log)
          if (!t.bytes.empty() && t.bytes[0] == 0x40) sent.insert(sent.end(), t.bytes.begin() + 1, t.bytes.end());
        ASSERT_EQ(sent, p.bytes) << "round " << round;
        break;
      }
      case 4:
        ASSERT_TRUE(same_pixels(which)) << "round " << round;
        break;
      default:
        break;
    }
  }
  for (int which = 0; which < 3; ++which) EXPECT_TRUE(same_pixels(which)) << which;
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 1024), pixels[2].bytes) << "drawn straight into the buffer handed out";
}

// The frame a display sends to the panel: the data bytes of its transfer.
std::vector<uint8_t> sent_frame(Adafruit_SSD1306& k, std::vector<board::I2cTransaction>& log) {
  log.clear();
  k.display();
  std::vector<uint8_t> sent;
  for (const auto& t : log)
    if (!t.bytes.empty() && t.bytes[0] == 0x40) sent.insert(sent.end(), t.bytes.begin() + 1, t.bytes.end());
  return sent;
}

// A display and the same drawing done a pixel at a time, side by side.
struct Twin {
  Twin(uint8_t w, uint8_t h) : kit(w, h, &Wire, -1, 400000, 100000), pixels(w, h, {}) {
    both([](Adafruit_GFX& g) { g.setTextColor(SSD1306_WHITE); });
  }
  // A power-up: the kit's splash, and the same picture drawn a pixel at a time.
  void begin() {
    ASSERT_TRUE(kit.begin(SSD1306_SWITCHCAPVCC, 0x3C, true, true));
    pixels.bytes.assign(static_cast<size_t>(kit.width()) * ((kit.height() + 7) / 8), 0);
    pixels.drawBitmap(static_cast<int16_t>((kit.width() - platform::kSplashWidth) / 2),
                      static_cast<int16_t>((kit.height() - platform::kSplashHeight) / 2), &platform::kSplash[0][0],
                      platform::kSplashWidth, platform::kSplashHeight, SSD1306_WHITE);
  }
  template <class Draw>
  void both(Draw&& draw) {
    draw(static_cast<Adafruit_GFX&>(kit));
    draw(static_cast<Adafruit_GFX&>(pixels));
  }
  void clear() {
    kit.clearDisplay();
    pixels.bytes.assign(pixels.bytes.size(), 0);
  }
  // Every pixel as getPixel reads it.
  bool reads_the_same() const {
    for (int y = 0; y < kit.height(); ++y)
      for (int x = 0; x < kit.width(); ++x)
        if (kit.getPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)) !=
            bool(pixels.bytes[static_cast<size_t>(x + kit.width() * (y / 8))] & (1u << (y % 8))))
          return false;
    return true;
  }
  Adafruit_SSD1306 kit;
  PixelBuffer pixels;
};

// The device's screen work, frame after frame, on the displays of the panel's size (the one
// begun last records its trace and paints it from the last frame's picture moved by a column)
// and of other sizes: a clear, 127 segments from a shift register of rows with a new row shifted
// in, the readout, the transfer. Mixed in at random: frames that are no shift of the last one
// (a new history, the same again, a shorter trace, a segment drawn leftwards, one left out or
// drawn twice, no clear), and between any two segments or before the first: pixels of the trace
// itself cleared, inverted or lit, a run across it, text, a read of every pixel, a transfer, a
// clear, a power-up of this display or of another one of the panel's size. Every transfer
// carries, and every read sees, exactly the pixels of the same drawing done a pixel at a time.
TEST_F(Kit, FramesOfAShiftedTraceLightThePixelsOfThePixelByPixelDrawing) {
  std::vector<std::unique_ptr<Twin>> twins;
  for (const PanelSize size : {kPanelSizes[0], kPanelSizes[0], kPanelSizes[1], kPanelSizes[2]})
    twins.push_back(std::make_unique<Twin>(size.w, size.h));
  for (auto& twin : twins) twin->begin();
  size_t recorder = 0;  // the display of the panel's size begun last
  twins[recorder]->begin();
  std::vector<std::vector<int>> histories;
  for (auto& twin : twins) histories.emplace_back(128, twin->kit.height() - 1);

  std::mt19937 rng(31337);
  const auto next = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
  const auto new_row = [&](int last, int h) {
    switch (next(0, 3)) {
      case 0: return last;
      case 1: return std::clamp(last + next(-3, 3), 0, h - 1);
      case 2: return next(0, h - 1);
      default: return next(0, 1) ? 0 : h - 1;  // full-scale jumps
    }
  };
  for (int frame = 0; frame < 1500; ++frame) {
    // Mostly the recording display, as the device has only that one.
    const size_t which = next(0, 9) < 7 ? recorder : static_cast<size_t>(next(0, 3));
    Twin& twin = *twins[which];
    std::vector<int>& rows = histories[which];
    const int h = twin.kit.height(), w = twin.kit.width();
    const int kind = next(0, 19);
    if (kind == 0) {
      for (int& r : rows) r = next(0, h - 1);
    } else if (kind != 1) {
      std::rotate(rows.begin(), rows.begin() + 1, rows.end());
      rows.back() = new_row(rows[126], h);
    }
    const int segments = kind == 2 ? next(1, 126) : 127;
    const int leftward = kind == 3 ? next(0, 126) : -1;
    const int skipped = kind == 4 ? next(0, 126) : -1;
    const int twice = kind == 5 ? next(0, 126) : -1;
    const int between = next(0, 2) == 0 ? next(-1, segments - 1) : -2;  // after that segment
    const int what = next(0, 9);
    const std::string context = "frame " + std::to_string(frame) + ", display " + std::to_string(which) +
                                ", kind " + std::to_string(kind) + ", after segment " + std::to_string(between) +
                                ", interleaved " + std::to_string(what);

    const auto interleave = [&](int x) {
      const int16_t px = static_cast<int16_t>(std::clamp(x, 0, w - 1));
      const int16_t py = static_cast<int16_t>(rows[static_cast<size_t>(std::clamp(x, 0, 127))]);
      switch (what) {
        case 0:
          twin.both([&](Adafruit_GFX& g) { g.drawPixel(px, py, SSD1306_BLACK); });
          break;
        case 1:
          twin.both([&](Adafruit_GFX& g) { g.drawPixel(px, py, SSD1306_INVERSE); });
          break;
        case 2:
          twin.both([&](Adafruit_GFX& g) { g.drawFastVLine(px, 0, static_cast<int16_t>(h), SSD1306_INVERSE); });
          break;
        case 3:
          twin.both([&](Adafruit_GFX& g) {
            g.drawChar(static_cast<int16_t>(px - 2), static_cast<int16_t>(py - 3), 'X', SSD1306_BLACK,
                       SSD1306_BLACK, 1);
            g.setCursor(static_cast<int16_t>(px - 3), static_cast<int16_t>(py - 4));
            g.print("8.8");
          });
          break;
        case 4:
          ASSERT_TRUE(twin.reads_the_same()) << context;
          break;
        case 5:
          ASSERT_EQ(sent_frame(twin.kit, log), twin.pixels.bytes) << context;
          break;
        case 6:
          twin.clear();
          break;
        case 7:
          twin.begin();
          if (which < 2) recorder = which;
          break;
        case 8:
          // The other display of the panel's size begun: it records from now on.
          recorder = which == 0 ? 1 : 0;
          twins[recorder]->begin();
          break;
        default:
          twin.both([&](Adafruit_GFX& g) { g.drawPixel(px, py, SSD1306_WHITE); });
          break;
      }
    };

    if (kind != 6) twin.clear();
    if (between == -1) interleave(0);
    for (int x = 0; x < segments; ++x) {
      if (x != skipped) {
        const auto xa = static_cast<int16_t>(x), xb = static_cast<int16_t>(x + 1);
        const auto y0 = static_cast<int16_t>(rows[static_cast<size_t>(x)]);
        const auto y1 = static_cast<int16_t>(rows[static_cast<size_t>(x + 1)]);
        twin.both([&](Adafruit_GFX& g) {
          if (x == leftward)
            g.drawLine(xb, y1, xa, y0, SSD1306_WHITE);
          else
            g.drawLine(xa, y0, xb, y1, SSD1306_WHITE);
          if (x == twice) g.drawLine(xa, y0, xb, y1, SSD1306_WHITE);
        });
      }
      if (x == between) interleave(x);
    }
    if (next(0, 4) != 0) {
      const double volts = next(0, 3300) / 1000.0;
      twin.both([&](Adafruit_GFX& g) {
        g.setCursor(0, 0);
        g.print("V: ");
        g.print(volts, 3);
        g.print("V  ");
      });
    }
    ASSERT_EQ(sent_frame(twin.kit, log), twin.pixels.bytes) << context;
  }
  for (auto& twin : twins) EXPECT_TRUE(twin->reads_the_same());
}

// A display of the panel's size that hands out its buffer while it records a trace: the buffer
// holds the segments recorded until then at once, and from then on every segment as soon as it
// is drawn, also after a power-up of the display.
TEST_F(Kit, ABufferHandedOutWhileATraceIsRecordedHoldsItAtOnceAndEveryDrawingAfter) {
  Twin twin(128, 64);
  twin.begin();
  std::mt19937 rng(4242);
  std::vector<int> rows(128);
  for (int& r : rows) r = static_cast<int>(rng() % 64);
  const auto segment = [&](int x) {
    const auto y0 = static_cast<int16_t>(rows[static_cast<size_t>(x)]);
    const auto y1 = static_cast<int16_t>(rows[static_cast<size_t>(x + 1)]);
    twin.both([&](Adafruit_GFX& g) {
      g.drawLine(static_cast<int16_t>(x), y0, static_cast<int16_t>(x + 1), y1, SSD1306_WHITE);
    });
  };
  twin.clear();
  for (int x = 0; x < 127; ++x) segment(x);
  ASSERT_EQ(sent_frame(twin.kit, log), twin.pixels.bytes);  // the picture the next frame moves
  twin.clear();
  for (int x = 0; x < 60; ++x) segment(x);
  const uint8_t* const raw = twin.kit.getBuffer();
  const auto held = [&] { return std::vector<uint8_t>(raw, raw + 1024); };
  ASSERT_EQ(held(), twin.pixels.bytes) << "the segments recorded before it was handed out";
  for (int x = 60; x < 127; ++x) {
    segment(x);
    ASSERT_EQ(held(), twin.pixels.bytes) << "segment " << x;
  }
  for (int power_up = 0; power_up < 2; ++power_up) {
    if (power_up) twin.begin();
    for (int frame = 0; frame < 20; ++frame) {
      std::rotate(rows.begin(), rows.begin() + 1, rows.end());
      rows.back() = static_cast<int>(rng() % 64);
      twin.clear();
      ASSERT_EQ(held(), twin.pixels.bytes) << "cleared, power-up " << power_up << ", frame " << frame;
      for (int x = 0; x < 127; ++x) {
        segment(x);
        ASSERT_EQ(held(), twin.pixels.bytes) << "power-up " << power_up << ", frame " << frame << ", segment " << x;
      }
    }
  }
}

// The glyph of a byte as the kit draws it.
bool glyph_bit(unsigned char glyph, int column, int row) { return platform::kFont5x8[glyph][column] & (1u << row); }

class Text : public Kit {
 protected:
  void SetUp() override {
    Kit::SetUp();
    begin();
    kit.clearDisplay();
    kit.setTextSize(1);
    kit.setTextColor(SSD1306_WHITE);
    kit.setCursor(0, 0);
  }
  // True if the cell at (x, y) shows exactly `glyph` in its five glyph columns.
  bool cell_shows(int x, int y, unsigned char glyph) {
    for (int c = 0; c < 5; ++c)
      for (int r = 0; r < 8; ++r)
        if (kit.getPixel(static_cast<int16_t>(x + c), static_cast<int16_t>(y + r)) != glyph_bit(glyph, c, r))
          return false;
    return true;
  }
};

TEST_F(Text, EachByteIsOneCellAndLineFeedStartsTheNextTextLine) {
  kit.print("AB\r\nC");
  EXPECT_TRUE(cell_shows(0, 0, 'A'));
  EXPECT_TRUE(cell_shows(6, 0, 'B'));
  EXPECT_TRUE(cell_shows(0, 8, 'C')) << "CR is ignored, LF goes to column 0 eight rows down";
  EXPECT_EQ(kit.getCursorX(), 6);
  EXPECT_EQ(kit.getCursorY(), 8);
}

TEST_F(Text, WrapsOnlyWhenTheNextCellWouldPassTheRightEdge) {
  // A cell wraps first when column + 6 > 128: a cell whose sixth (blank) column is 127 still
  // fits, so 21 cells fit from columns 0, 1 and 2, and the 21st wraps from column 3 on.
  const struct {
    int column;  // where the text starts, row 0
    int cells;
    int last_x, last_y;  // where the last cell is drawn
    int cursor_x;        // after it
  } cases[] = {
      {0, 21, 120, 0, 126}, {2, 21, 122, 0, 128}, {1, 21, 121, 0, 127},
      {3, 21, 0, 8, 6},     {0, 22, 0, 8, 6},     {7, 20, 121, 0, 127},
  };
  for (const auto& c : cases) {
    kit.clearDisplay();
    kit.setCursor(static_cast<int16_t>(c.column), 0);
    const std::string line = std::string(static_cast<size_t>(c.cells) - 1, 'W') + "X";
    kit.print(line.c_str());
    EXPECT_TRUE(cell_shows(c.last_x, c.last_y, 'X')) << c.cells << " cells from column " << c.column;
    EXPECT_EQ(kit.getCursorX(), c.cursor_x) << c.cells << " cells from column " << c.column;
    EXPECT_EQ(kit.getCursorY(), c.last_y) << c.cells << " cells from column " << c.column;
  }
}

TEST_F(Text, HighBytesDrawTheNextGlyph) {
  const struct {
    unsigned char byte;
    unsigned char glyph;
  } cases[] = {{'A', 'A'}, {175, 175}, {176, 177}, {0xE9, 0xEA}, {254, 255}, {255, 0}};
  for (const auto& c : cases) {
    kit.clearDisplay();
    kit.setCursor(12, 16);
    kit.write(c.byte);
    EXPECT_TRUE(cell_shows(12, 16, c.glyph)) << "byte " << int(c.byte);
  }
  kit.cp437(true);
  kit.clearDisplay();
  kit.setCursor(0, 0);
  kit.write(static_cast<uint8_t>(200));
  EXPECT_TRUE(cell_shows(0, 0, 200));
}

// The glyphs the device shows, drawn here from the font's design rather than taken from its
// table: the readout's digits, point, 'V', colon and space, the letters of "ADC", and every
// byte of the UTF-8 labels on the start-up screens, which show as their code in hex (high digit
// over low digit, a dot at each end of row 7). From 0xB0 on a byte shows the code one above its
// own, the kit's default mapping: 0xE7, the first byte of 精, reads E8.
struct Picture {
  unsigned char byte;
  const char* rows[8];
};
const Picture kShownGlyphs[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},
    {'1', {"..#..", ".##..", "#.#..", "..#..", "..#..", "..#..", "#####", "....."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....."}},
    {'3', {".###.", "#...#", "....#", "..##.", "....#", "#...#", ".###.", "....."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....."}},
    {'7', {"#####", "....#", "...#.", "...#.", "..#..", "..#..", "..#..", "....."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "....."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#..", "....."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'A', {"..#..", ".#.#.", "#...#", "#...#", "#####", "#...#", "#...#", "....."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###..", "....."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###.", "....."}},
    {0x80, {".###.", ".###.", ".###.", ".....", ".###.", ".#.#.", ".###.", "#...#"}},
    {0x82, {".###.", ".###.", ".###.", ".....", ".##..", "..#..", "..##.", "#...#"}},
    {0x86, {".###.", ".###.", ".###.", ".....", ".#...", ".###.", ".###.", "#...#"}},
    {0x87, {".###.", ".###.", ".###.", ".....", ".###.", "...#.", "...#.", "#...#"}},
    {0x8B, {".###.", ".###.", ".###.", ".....", ".##..", ".###.", ".##..", "#...#"}},
    {0x91, {".###.", ".###.", "...#.", ".....", ".##..", "..#..", ".###.", "#...#"}},
    {0x9B, {".###.", ".###.", "...#.", ".....", ".##..", ".###.", ".##..", "#...#"}},
    {0xA0, {"..#..", ".###.", ".#.#.", ".....", ".###.", ".#.#.", ".###.", "#...#"}},
    {0xA1, {"..#..", ".###.", ".#.#.", ".....", ".##..", "..#..", ".###.", "#...#"}},
    {0xA7, {"..#..", ".###.", ".#.#.", ".....", ".###.", "...#.", "...#.", "#...#"}},
    {0xAD, {"..#..", ".###.", ".#.#.", ".....", ".##..", ".#.#.", ".##..", "#...#"}},
    {0xAF, {"..#..", ".###.", ".#.#.", ".....", ".###.", ".##..", ".#...", "#...#"}},
    {0xB2, {".##..", ".###.", ".##..", ".....", ".###.", "..##.", ".###.", "#...#"}},  // shows B3
    {0xB5, {".##..", ".###.", ".##..", ".....", ".#...", ".###.", ".###.", "#...#"}},  // shows B6
    {0xB6, {".##..", ".###.", ".##..", ".....", ".###.", "...#.", "...#.", "#...#"}},  // shows B7
    {0xB8, {".##..", ".###.", ".##..", ".....", ".###.", ".###.", "...#.", "#...#"}},  // shows B9
    {0xB9, {".##..", ".###.", ".##..", ".....", "..#..", ".###.", ".#.#.", "#...#"}},  // shows BA
    {0xBC, {".##..", ".###.", ".##..", ".....", ".##..", ".#.#.", ".##..", "#...#"}},  // shows BD
    {0xBE, {".##..", ".###.", ".##..", ".....", ".###.", ".##..", ".#...", "#...#"}},  // shows BF
    {0xE4, {".###.", ".##..", ".###.", ".....", "..##.", "..#..", ".##..", "#...#"}},  // shows E5
    {0xE5, {".###.", ".##..", ".###.", ".....", ".#...", ".###.", ".###.", "#...#"}},  // shows E6
    {0xE6, {".###.", ".##..", ".###.", ".....", ".###.", "...#.", "...#.", "#...#"}},  // shows E7
    {0xE7, {".###.", ".##..", ".###.", ".....", ".###.", ".###.", ".###.", "#...#"}},  // shows E8
    {0xE9, {".###.", ".##..", ".###.", ".....", "..#..", ".###.", ".#.#.", "#...#"}},  // shows EA
};

TEST_F(Text, TheDevicesTextsShowTheGlyphsAsDrawn) {
  const char* const lines[] = {"精密ADC校准中...", "零点校准: ", "开始监测...", "V: 0123456789.V  "};
  int y = 0;
  for (const char* line : lines) {
    kit.clearDisplay();
    kit.setCursor(0, static_cast<int16_t>(y));
    kit.print(line);
    int x = 0;
    for (const char* p = line; *p != '\0'; ++p, x += 6) {
      const auto byte = static_cast<unsigned char>(*p);
      const Picture* picture = nullptr;
      for (const Picture& g : kShownGlyphs)
        if (g.byte == byte) picture = &g;
      ASSERT_NE(picture, nullptr) << "no picture for byte 0x" << std::hex << int(byte);
      std::string shown, drawn;
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 6; ++c) {
          shown += kit.getPixel(static_cast<int16_t>(x + c), static_cast<int16_t>(y + r)) ? '#' : '.';
          drawn += c < 5 ? picture->rows[r][c] : '.';
        }
        shown += '\n';
        drawn += '\n';
      }
      EXPECT_EQ(shown, drawn) << "byte 0x" << std::hex << int(byte) << " of \"" << line << "\"";
    }
    y += 16;  // each text on a line of its own, away from the last one
  }
}

TEST_F(Text, OnlyGlyphPixelsAreSetAndTheSixthColumnIsLeftAlone) {
  kit.fillRect(0, 0, 6, 8, SSD1306_WHITE);
  kit.setCursor(0, 0);
  kit.print(" ");
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 8; ++y) EXPECT_TRUE(kit.getPixel(static_cast<int16_t>(x), static_cast<int16_t>(y)));
  kit.clearDisplay();
  kit.drawFastVLine(5, 0, 8, SSD1306_WHITE);
  kit.setCursor(0, 0);
  kit.print("8");
  for (int y = 0; y < 8; ++y) EXPECT_TRUE(kit.getPixel(5, static_cast<int16_t>(y)));
  EXPECT_TRUE(cell_shows(0, 0, '8'));
}

TEST_F(Text, CellsOffTheScreenDrawNothing) {
  kit.setTextWrap(false);
  kit.setCursor(-6, 0);
  kit.print("M");
  kit.setCursor(0, 64);
  kit.print("M");
  kit.setCursor(128, 8);
  kit.print("M");
  EXPECT_TRUE(lit_pixels().empty());
  kit.setCursor(-3, 0);  // partly on screen: its visible columns are drawn
  kit.print("M");
  EXPECT_FALSE(lit_pixels().empty());
}

// The kit draws a glyph column as byte operations on its buffer; a surface of single pixels
// draws the same glyphs a pixel at a time. Cells at every row offset, partly off every edge,
// on a buffer with lit pixels to keep.
TEST_F(Text, GlyphColumnsLightTheSamePixelsAsSinglePixels) {
  for (int y = -9; y <= 65; ++y) {
    for (int x : {-4, 0, 61, 125}) {
      kit.clearDisplay();
      PixelCanvas generic;
      kit.drawFastHLine(0, static_cast<int16_t>(y + 3), 128, SSD1306_WHITE);
      generic.drawFastHLine(0, static_cast<int16_t>(y + 3), 128, SSD1306_WHITE);
      kit.setCursor(static_cast<int16_t>(x), static_cast<int16_t>(y));
      generic.setCursor(static_cast<int16_t>(x), static_cast<int16_t>(y));
      generic.setTextColor(SSD1306_WHITE);
      generic.setTextWrap(false);
      kit.setTextWrap(false);
      kit.print("8gM\x7f");
      generic.print("8gM\x7f");
      ASSERT_EQ(lit_pixels(), generic.lit) << "cursor (" << x << ", " << y << ")";
    }
  }
}

// Text styles: the one-colour style the device uses, and others.
struct Style {
  uint16_t color, bg;
  uint8_t size;
};
const Style styles[] = {{SSD1306_WHITE, SSD1306_WHITE, 1},
                        {SSD1306_BLACK, SSD1306_BLACK, 1},
                        {SSD1306_WHITE, SSD1306_BLACK, 1},
                        {SSD1306_WHITE, SSD1306_WHITE, 2}};
void set_text(Adafruit_GFX& surface, int x, int y, const Style& style, bool wrap, bool cp437) {
  surface.setTextColor(style.color, style.bg);
  surface.setTextSize(style.size);
  surface.setTextWrap(wrap);
  surface.cp437(cp437);
  surface.setCursor(static_cast<int16_t>(x), static_cast<int16_t>(y));
}

// Bytes written to the kit and to the generic text path drawn a pixel at a time, on the same
// picture, leave the same buffer and cursor. Cells at every row offset and at columns around
// both edges, with and without wrapping and the cp437 mapping, in the one-colour style the
// device uses and in others; every byte at a few cells.
TEST_F(Kit, TextLightsThePixelsOfTheGenericGlyphs) {
  const unsigned char sample[] = {'\n', '\r', ' ', '8', 'g', 'M', 0x00, 0x7F, 175, 176, 0xE7, 255};
  for (const PanelSize size : {kPanelSizes[0], kPanelSizes[2]}) {
    Canvas canvas(size.w, size.h);
    Adafruit_SSD1306& kit = canvas.kit;
    const auto same = [&](int x, int y, unsigned char c, const Style& style, bool wrap, bool cp437) {
      PixelBuffer pixels(size.w, size.h, canvas.picture);
      canvas.restore();
      for (Adafruit_GFX* surface : {static_cast<Adafruit_GFX*>(&kit), static_cast<Adafruit_GFX*>(&pixels)})
        set_text(*surface, x, y, style, wrap, cp437);
      const size_t written = kit.write(c);
      return written == pixels.write(c) && canvas.buffer() == pixels.bytes && kit.getCursorX() == pixels.getCursorX() &&
             kit.getCursorY() == pixels.getCursorY();
    };
    for (bool wrap : {true, false})
      for (bool cp437 : {false, true})
        for (int y = -9; y <= size.h + 1; ++y)
          for (int x : {-7, -6, -1, 0, 1, size.w / 2, size.w - 7, size.w - 6, size.w - 5, size.w - 1, int(size.w)})
            for (const Style& style : styles)
              for (unsigned char c : sample)
                ASSERT_TRUE(same(x, y, c, style, wrap, cp437))
                    << int(size.w) << "x" << int(size.h) << " panel, byte " << int(c) << " at (" << x << ", " << y
                    << "), colour " << style.color << " on " << style.bg << ", size " << int(style.size)
                    << (wrap ? ", wrapping" : "") << (cp437 ? ", cp437" : "");
    for (unsigned c = 0; c < 256; ++c)
      for (int y : {0, 5, size.h - 8, size.h - 7})
        for (int x : {0, size.w - 6})
          for (bool cp437 : {false, true})
            ASSERT_TRUE(same(x, y, static_cast<unsigned char>(c), styles[0], true, cp437))
                << "byte " << c << " at (" << x << ", " << y << ")" << (cp437 ? ", cp437" : "");
  }
}

// Runs of bytes written at once (as print() hands them over) and the same bytes drawn one at a
// time by the generic text path a pixel at a time, on the same picture: the same buffer and
// cursor. The device's readout and start-up lines, runs with CR, LF and high bytes, runs that
// reach the right edge (wrapping or not) and runs that start off the screen or partly below it,
// from every row offset, in every style; and runs of random bytes.
TEST_F(Kit, RunsOfTextLightThePixelsOfTheGenericGlyphsByteByByte) {
  const std::string runs[] = {"V: 1.650V  ", "\xE9\x9B\xB6\xE7\x82\xB9: 12.50\r\n", "AB\r\nC\n\nD", "\r\r8\r",
                              "0123456789012345678901234567890", "g\xFF\xB0\xAF\x7F\x00 ", ""};
  std::mt19937 rng(77);
  for (const PanelSize size : {kPanelSizes[0], kPanelSizes[2]}) {
    Canvas canvas(size.w, size.h);
    Adafruit_SSD1306& kit = canvas.kit;
    const auto same = [&](int x, int y, const std::string& run, const Style& style, bool wrap, bool cp437) {
      PixelBuffer pixels(size.w, size.h, canvas.picture);
      canvas.restore();
      for (Adafruit_GFX* surface : {static_cast<Adafruit_GFX*>(&kit), static_cast<Adafruit_GFX*>(&pixels)})
        set_text(*surface, x, y, style, wrap, cp437);
      const auto* bytes = reinterpret_cast<const uint8_t*>(run.data());
      size_t written = 0;
      for (size_t i = 0; i < run.size(); ++i) written += pixels.write(bytes[i]);
      return kit.write(bytes, run.size()) == written && canvas.buffer() == pixels.bytes &&
             kit.getCursorX() == pixels.getCursorX() && kit.getCursorY() == pixels.getCursorY();
    };
    for (bool wrap : {true, false})
      for (bool cp437 : {false, true})
        for (int y = -9; y <= size.h + 1; ++y)
          for (int x : {-13, -1, 0, 1, 7, size.w - 13, size.w - 7, size.w - 6, size.w - 1})
            for (const Style& style : styles)
              for (const std::string& run : runs)
                ASSERT_TRUE(same(x, y, run, style, wrap, cp437))
                    << int(size.w) << "x" << int(size.h) << " panel, \"" << run << "\" from (" << x << ", " << y
                    << "), colour " << style.color << " on " << style.bg << ", size " << int(style.size)
                    << (wrap ? ", wrapping" : "") << (cp437 ? ", cp437" : "");
    for (int i = 0; i < 2000; ++i) {
      std::string run(rng() % 40, ' ');
      for (char& c : run) c = static_cast<char>(rng() % 8 == 0 ? "\n\r"[rng() % 2] : rng() % 256);
      const int x = static_cast<int>(rng() % (size.w + 20)) - 10, y = static_cast<int>(rng() % (size.h + 20)) - 10;
      const Style& style = styles[rng() % 8 < 5 ? 0 : rng() % 4];
      const bool wrap = rng() % 2, cp437 = rng() % 2;
      ASSERT_TRUE(same(x, y, run, style, wrap, cp437)) << "random run " << i << " from (" << x << ", " << y << ")";
    }
  }
}

TEST_F(Text, NumbersUseThePlatformFormatting) {
  kit.print(1.65, 3);
  const char* expected = "1.650";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(cell_shows(6 * i, 0, static_cast<unsigned char>(expected[i])));
  EXPECT_EQ(kit.getCursorX(), 30);
}

}  // namespace
