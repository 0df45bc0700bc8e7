// Drawing on a pixel surface: lines, rectangles, bitmaps and text in the built-in 5 x 8 font.
//
// Text goes through print()/println() byte by byte: LF moves to column 0 of the next text
// line, CR is ignored, and every other byte draws one glyph in a cell of 6 x 8 pixels (times
// the text size), wrapping first if the cell would pass the right edge. Bytes 176..255 draw
// glyph byte + 1 (wrapping 255 to 0) unless cp437(true) was called.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Print.h"

class Adafruit_GFX : public arduino::Print {
 public:
  Adafruit_GFX(int16_t w, int16_t h);

  virtual void drawPixel(int16_t x, int16_t y, uint16_t color) = 0;

  virtual void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color);
  virtual void drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color);
  virtual void drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color);
  virtual void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color);
  virtual void fillScreen(uint16_t color);
  void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color);
  // A 1-bit bitmap, rows padded to whole bytes, most significant bit leftmost; only set
  // bits are drawn.
  void drawBitmap(int16_t x, int16_t y, const uint8_t bitmap[], int16_t w, int16_t h, uint16_t color);
  void drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size);
  void drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size_x,
                uint8_t size_y);

  void setCursor(int16_t x, int16_t y) {
    cursor_x = x;
    cursor_y = y;
  }
  int16_t getCursorX() const { return cursor_x; }
  int16_t getCursorY() const { return cursor_y; }
  void setTextSize(uint8_t size) { setTextSize(size, size); }
  void setTextSize(uint8_t sx, uint8_t sy) {
    textsize_x = sx > 0 ? sx : 1;
    textsize_y = sy > 0 ? sy : 1;
  }
  // One colour: glyph pixels only, the cell's background is left alone.
  void setTextColor(uint16_t c) { textcolor = textbgcolor = c; }
  // Two different colours: the whole cell is painted, background included.
  void setTextColor(uint16_t c, uint16_t bg) {
    textcolor = c;
    textbgcolor = bg;
  }
  void setTextWrap(bool w) { wrap = w; }
  void cp437(bool x = true) { _cp437 = x; }

  int16_t width() const { return _width; }
  int16_t height() const { return _height; }

  using arduino::Print::write;
  size_t write(uint8_t c) override;

 protected:
  const int16_t WIDTH;
  const int16_t HEIGHT;
  int16_t _width;
  int16_t _height;
  int16_t cursor_x = 0;
  int16_t cursor_y = 0;
  uint16_t textcolor = 0xFFFF;
  uint16_t textbgcolor = 0xFFFF;
  uint8_t textsize_x = 1;
  uint8_t textsize_y = 1;
  bool wrap = true;
  bool _cp437 = false;
};
