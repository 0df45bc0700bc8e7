// Drawing on a pixel surface: lines, rectangles, bitmaps and text in the built-in 5 x 8 font.
//
// Text goes through print()/println() byte by byte: LF moves to column 0 of the next text
// line, CR is ignored, and every other byte draws one glyph in a cell of 6 x 8 pixels (times
// the text size), wrapping first if the cell would pass the right edge. Bytes 176..255 draw
// glyph byte + 1 (wrapping 255 to 0) unless cp437(true) was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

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
  // `count` columns of eight pixels from (x, y) rightwards, column i from columns[i], bit 0
  // at row y: set bits are drawn in `color`, clear bits are left alone. Glyphs in one colour
  // are drawn through this; a display whose buffer holds columns of eight pixels a byte
  // overrides it.
  virtual void drawColumns(int16_t x, int16_t y, const uint8_t* columns, int count, uint16_t color);

  // Bresenham's line from (x0, y0) to (x1, y1), both ends lit, as runs of pixels:
  // hrun(x, y, w) for pixels sharing a row, vrun(x, y, h) for pixels sharing a column (h, w
  // >= 1). The line is walked along its longer axis from the end with the smaller coordinate
  // on that axis; the error term starts at half the long span and falls by the short span a
  // step, and the walk moves one step on the short axis each time it goes negative. So a run
  // is as long as the steps until then, error / short span + 1, and is found with one
  // division instead of a step at a time; on a steep one-column step the upper end's column
  // keeps the first half of the rows plus one.
  template <class HRun, class VRun>
  static void line_runs(int x0, int y0, int x1, int y1, HRun&& hrun, VRun&& vrun) {
    // Level and plumb lines are a single run (a trace of a steady input is mostly level).
    if (y0 == y1) {
      if (x0 > x1) std::swap(x0, x1);
      hrun(x0, y0, x1 - x0 + 1);
      return;
    }
    if (x0 == x1) {
      if (y0 > y1) std::swap(y0, y1);
      vrun(x0, y0, y1 - y0 + 1);
      return;
    }
    const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    int a0 = steep ? y0 : x0, b0 = steep ? x0 : y0;  // a: the long axis, b: the short one
    int a1 = steep ? y1 : x1, b1 = steep ? x1 : y1;
    if (a0 > a1) {
      std::swap(a0, a1);
      std::swap(b0, b1);
    }
    const int long_span = a1 - a0;
    const int short_span = std::abs(b1 - b0);  // at least 1: the line is neither level nor plumb
    const int step = b0 < b1 ? 1 : -1;
    if (short_span == 1) {
      // One step on the short axis (a trace segment between neighbouring columns): the walk
      // gives the first half of the long span plus one, and the rest, as the loop below would.
      const int first = long_span / 2 + 1;
      if (steep) {
        vrun(b0, a0, first);
        vrun(b1, a0 + first, long_span + 1 - first);
      } else {
        hrun(a0, b0, first);
        hrun(a0 + first, b1, long_span + 1 - first);
      }
      return;
    }
    int error = long_span / 2;  // never negative at the start of a run
    for (int a = a0, b = b0; a <= a1; b += step) {
      int length = error / short_span + 1;
      if (length > a1 - a + 1) length = a1 - a + 1;  // the last run ends at the line's end
      if (steep)
        vrun(b, a, length);
      else
        hrun(a, b, length);
      a += length;
      error += long_span - length * short_span;
    }
  }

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
