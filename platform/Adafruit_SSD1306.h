// The SSD1306 OLED driver of the display kit: a 1-bit frame buffer in RAM, sent whole to the
// panel over I2C by display().
//
// Frame buffer layout: pixel (x, y) is bit y % 8 (bit 0 on top) of byte x + width * (y / 8),
// the order in which the panel's horizontal addressing mode takes its data.
//
// On a PC, the display of the panel's size begun last keeps the lit lines between neighbouring
// columns that are drawn from column 0 rightwards (a trace) in a list, and paints them into the
// buffer before anything else touches or reads it (each drawing call, getPixel, display()); the
// picture is the same as if each had been painted at once. A buffer handed out by getBuffer() is
// painted at once from then on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Adafruit_GFX.h"
#include "Wire.h"

constexpr uint16_t SSD1306_BLACK = 0;
constexpr uint16_t SSD1306_WHITE = 1;
constexpr uint16_t SSD1306_INVERSE = 2;
constexpr uint8_t SSD1306_EXTERNALVCC = 0x01;
constexpr uint8_t SSD1306_SWITCHCAPVCC = 0x02;

class Adafruit_SSD1306 : public Adafruit_GFX {
 public:
  // Only records its arguments: no bus access, no allocation (it may run before the bus
  // object itself is constructed).
  Adafruit_SSD1306(uint8_t w, uint8_t h, TwoWire* twi = &Wire, int8_t rst_pin = -1,
                   uint32_t clkDuring = 400000UL, uint32_t clkAfter = 100000UL);
  ~Adafruit_SSD1306() override;

  // Obtains the frame buffer (false if it cannot), draws the splash into it, starts the bus
  // if asked, and initialises and switches on the panel at i2caddr (0 picks the usual
  // address for the panel height). Bus errors are not detected.
  bool begin(uint8_t switchvcc = SSD1306_SWITCHCAPVCC, uint8_t i2caddr = 0, bool reset = true,
             bool periphBegin = true);
  // Sends the whole frame buffer to the panel.
  void display();
  void clearDisplay();
  void invertDisplay(bool invert);
  void dim(bool dim);
  void drawPixel(int16_t x, int16_t y, uint16_t color) override;
  // Runs of pixels, a byte of the buffer at a time.
  void drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) override;
  void drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) override;
  // The kit's line, its runs painted straight into the buffer (or a trace segment recorded).
  void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) override;
  // Text as Adafruit_GFX draws it; a glyph in one colour at size 1 whose cell lies on the
  // screen is ORed into the buffer a column byte at a time.
  using Adafruit_GFX::write;
  size_t write(uint8_t c) override;
  // A run of bytes: the glyphs of the one-colour size-1 style whose cells lie on the screen's
  // row without wrapping drawn in one pass, every other byte as write(c) draws it.
  size_t write(const uint8_t* text, size_t size) override;
  bool getPixel(int16_t x, int16_t y) const;
  // The frame buffer (nullptr before begin()); from then on the display draws straight into it,
  // so that it holds every drawing at once.
  uint8_t* getBuffer();
  void ssd1306_command(uint8_t command);

 protected:
  // Each glyph column as one or two byte operations on the buffer.
  void drawColumns(int16_t x, int16_t y, const uint8_t* columns, int count, uint16_t color) override;

 private:
  void send_commands(const uint8_t* commands, size_t count);
  // The bodies of drawFastHLine / drawFastVLine, clipped to the screen, called without
  // dispatch by the line.
  void hrun(int x, int y, int w, uint16_t color);
  void vrun(int x, int y, int h, uint16_t color);
  // Paints what is recorded for this display into its buffer (nothing when none is), and a
  // clear that is due.
  void settle() const;
  [[gnu::noinline]] void paint_recorded() const;
  // A lit segment from (x, y_left) to (x + 1, y_right), all of it on the screen, on the display
  // of the panel's size.
  void panel_segment(int x, int y_left, int y_right);
  // Kept out of line, so the trace segments' path stays a small function.
  [[gnu::noinline]] void any_line(int x0, int y0, int x1, int y1, uint16_t color);
  static void paint(uint8_t& byte, uint8_t mask, uint16_t color) {
    if (color == SSD1306_WHITE)
      byte |= mask;
    else if (color == SSD1306_BLACK)
      byte &= static_cast<uint8_t>(~mask);
    else if (color == SSD1306_INVERSE)
      byte ^= mask;
  }
  void drawSplash();
  // Text in the one-colour size-1 style on a row of cells wholly on the screen, from a column
  // on it: a cell there that does not pass the right edge is ORed in as five column bytes.
  bool plain_text_row() const;

  TwoWire* wire;
  uint8_t* buffer = nullptr;
  int8_t rst_pin;
  uint8_t i2caddr = 0x3C;
  uint8_t vccstate = SSD1306_SWITCHCAPVCC;
  uint8_t contrast = 0x8F;
  bool buffer_handed_out = false;  // by getBuffer(): nothing is recorded for it from then on
  uint32_t clk_during;
  uint32_t clk_after;
};
