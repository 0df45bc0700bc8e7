// Line drawing, filling and text of the display kit.
#include "Adafruit_GFX.h"

#include <cstdlib>
#include <utility>

#include "font.h"

Adafruit_GFX::Adafruit_GFX(int16_t w, int16_t h) : WIDTH(w), HEIGHT(h), _width(w), _height(h) {}

// Bresenham's line from (x0, y0) to (x1, y1), both ends lit. The line is walked along its
// longer axis from the end with the smaller coordinate on that axis; the error term starts at
// half the long span, so on a steep one-column step the upper end's column keeps the first
// half of the rows plus one. Pixels that share a row (or, for a steep line, a column) go out
// as one run, which a display can fill a byte at a time.
void Adafruit_GFX::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
  // Level and plumb lines are a single run (a trace of a steady input is mostly level).
  if (y0 == y1) {
    if (x0 > x1) std::swap(x0, x1);
    drawFastHLine(x0, y0, static_cast<int16_t>(x1 - x0 + 1), color);
    return;
  }
  if (x0 == x1) {
    if (y0 > y1) std::swap(y0, y1);
    drawFastVLine(x0, y0, static_cast<int16_t>(y1 - y0 + 1), color);
    return;
  }
  int a0 = x0, b0 = y0, a1 = x1, b1 = y1;  // a: the long axis, b: the short one
  const bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
  if (steep) {
    a0 = y0;
    b0 = x0;
    a1 = y1;
    b1 = x1;
  }
  if (a0 > a1) {
    int t = a0;
    a0 = a1;
    a1 = t;
    t = b0;
    b0 = b1;
    b1 = t;
  }
  const int long_span = a1 - a0;
  const int short_span = std::abs(b1 - b0);
  const int step = b0 < b1 ? 1 : -1;
  int error = long_span / 2;
  int b = b0;
  int run_start = a0;
  for (int a = a0; a <= a1; ++a) {
    error -= short_span;
    const bool move = error < 0;
    if (move || a == a1) {
      const int16_t length = static_cast<int16_t>(a - run_start + 1);
      if (steep)
        drawFastVLine(static_cast<int16_t>(b), static_cast<int16_t>(run_start), length, color);
      else
        drawFastHLine(static_cast<int16_t>(run_start), static_cast<int16_t>(b), length, color);
      run_start = a + 1;
    }
    if (move) {
      b += step;
      error += long_span;
    }
  }
}

void Adafruit_GFX::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
  for (int16_t i = 0; i < h; ++i) drawPixel(x, static_cast<int16_t>(y + i), color);
}

void Adafruit_GFX::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
  for (int16_t i = 0; i < w; ++i) drawPixel(static_cast<int16_t>(x + i), y, color);
}

void Adafruit_GFX::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
  for (int16_t i = 0; i < w; ++i) drawFastVLine(static_cast<int16_t>(x + i), y, h, color);
}

void Adafruit_GFX::fillScreen(uint16_t color) { fillRect(0, 0, _width, _height, color); }

void Adafruit_GFX::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t color) {
  drawFastHLine(x, y, w, color);
  drawFastHLine(x, static_cast<int16_t>(y + h - 1), w, color);
  drawFastVLine(x, y, h, color);
  drawFastVLine(static_cast<int16_t>(x + w - 1), y, h, color);
}

void Adafruit_GFX::drawBitmap(int16_t x, int16_t y, const uint8_t bitmap[], int16_t w, int16_t h,
                              uint16_t color) {
  const int row_bytes = (w + 7) / 8;
  for (int16_t j = 0; j < h; ++j)
    for (int16_t i = 0; i < w; ++i)
      if (bitmap[j * row_bytes + i / 8] & (0x80 >> (i % 8)))
        drawPixel(static_cast<int16_t>(x + i), static_cast<int16_t>(y + j), color);
}

void Adafruit_GFX::drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size) {
  drawChar(x, y, c, color, bg, size, size);
}

void Adafruit_GFX::drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size_x,
                            uint8_t size_y) {
  // A cell wholly off the screen draws nothing.
  if (x >= _width || y >= _height || x + 6 * size_x - 1 < 0 || y + 8 * size_y - 1 < 0) return;
  if (!_cp437 && c >= 176) c = static_cast<unsigned char>(c + 1);
  const uint8_t* glyph = platform::kFont5x8[c];
  for (int col = 0; col < 5; ++col) {
    uint8_t bits = glyph[col];
    // With one colour only lit pixels are drawn: the column is done once no lit row is left.
    for (int row = 0; row < 8 && (bits != 0 || bg != color); ++row, bits >>= 1) {
      const bool lit = bits & 1;
      if (!lit && bg == color) continue;
      const uint16_t paint = lit ? color : bg;
      if (size_x == 1 && size_y == 1)
        drawPixel(static_cast<int16_t>(x + col), static_cast<int16_t>(y + row), paint);
      else
        fillRect(static_cast<int16_t>(x + col * size_x), static_cast<int16_t>(y + row * size_y), size_x, size_y,
                 paint);
    }
  }
  // The sixth column is the gap between characters: painted only with a distinct background.
  if (bg != color) fillRect(static_cast<int16_t>(x + 5 * size_x), y, size_x, static_cast<int16_t>(8 * size_y), bg);
}

size_t Adafruit_GFX::write(uint8_t c) {
  if (c == '\n') {
    cursor_x = 0;
    cursor_y = static_cast<int16_t>(cursor_y + textsize_y * 8);
  } else if (c != '\r') {
    if (wrap && cursor_x + textsize_x * 6 > _width) {
      cursor_x = 0;
      cursor_y = static_cast<int16_t>(cursor_y + textsize_y * 8);
    }
    drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize_x, textsize_y);
    cursor_x = static_cast<int16_t>(cursor_x + textsize_x * 6);
  }
  return 1;
}
