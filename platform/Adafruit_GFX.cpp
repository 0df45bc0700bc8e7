// Line drawing, filling and text of the display kit.
#include "Adafruit_GFX.h"

#include "font.h"

// The constant pair keeps the size given here, while the clipping, wrapping and screen fill below
// read _width and _height. Drawing in this class ends in drawPixel unless a display overrides the
// line, fill or column calls, so those overrides must light the same pixels.
Adafruit_GFX::Adafruit_GFX(int16_t w, int16_t h) : WIDTH(w), HEIGHT(h), _width(w), _height(h) {}

void Adafruit_GFX::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
  line_runs(
      x0, y0, x1, y1,
      [&](int x, int y, int w) { drawFastHLine(static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(w), color); },
      [&](int x, int y, int h) { drawFastVLine(static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(h), color); });
}

// The inner loop stops once no set bits remain above the current row, so an empty column costs
// nothing: 0x05 draws rows y and y + 2, then ends after three steps.
void Adafruit_GFX::drawColumns(int16_t x, int16_t y, const uint8_t* columns, int count, uint16_t color) {
  for (int col = 0; col < count; ++col)
    for (int row = 0, bits = columns[col]; bits != 0; ++row, bits >>= 1)
      if (bits & 1) drawPixel(static_cast<int16_t>(x + col), static_cast<int16_t>(y + row), color);
}

void Adafruit_GFX::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
  for (int16_t i = 0; i < h; ++i) drawPixel(x, static_cast<int16_t>(y + i), color);
}

void Adafruit_GFX::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
  for (int16_t i = 0; i < w; ++i) drawPixel(static_cast<int16_t>(x + i), y, color);
}

// Filled column by column through the virtual drawFastVLine, so a display with a quick vertical
// line speeds up fills and scaled text too. A zero or negative width or height draws nothing.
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
  // Rounded up to whole bytes: a width of 10 takes 2 bytes a row, and column 9 is tested in the
  // second byte with mask 0x40.
  const int row_bytes = (w + 7) / 8;
  for (int16_t j = 0; j < h; ++j)
    for (int16_t i = 0; i < w; ++i)
      if (bitmap[j * row_bytes + i / 8] & (0x80 >> (i % 8)))
        drawPixel(static_cast<int16_t>(x + i), static_cast<int16_t>(y + j), color);
}

void Adafruit_GFX::drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size) {
  drawChar(x, y, c, color, bg, size, size);
}

// Only cells wholly outside are rejected here. A cell partly on the screen is drawn in full, so
// drawPixel and its overrides have to drop the pixels that fall outside.
void Adafruit_GFX::drawChar(int16_t x, int16_t y, unsigned char c, uint16_t color, uint16_t bg, uint8_t size_x,
                            uint8_t size_y) {
  // A cell wholly off the screen draws nothing.
  if (x >= _width || y >= _height || x + 6 * size_x - 1 < 0 || y + 8 * size_y - 1 < 0) return;
  if (!_cp437 && c >= 176) c = static_cast<unsigned char>(c + 1);
  const uint8_t* glyph = platform::kFont5x8[c];
  if (bg == color && size_x == 1 && size_y == 1) {
    // One colour at size 1: each glyph column is a byte of lit pixels, bit 0 on top.
    drawColumns(x, y, glyph, 5, color);
    return;
  }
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
    // Tested before drawing, so a glyph is never split by the wrap. At width 128 and size 1, a
    // cursor at 122 still fits (122 + 6 = 128), while one at 123 moves down first.
    if (wrap && cursor_x + textsize_x * 6 > _width) {
      cursor_x = 0;
      cursor_y = static_cast<int16_t>(cursor_y + textsize_y * 8);
    }
    drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize_x, textsize_y);
    // With wrap off the cursor keeps advancing past the right edge, where drawChar discards the
    // cells.
    cursor_x = static_cast<int16_t>(cursor_x + textsize_x * 6);
  }
  // Line feeds and ignored carriage returns count as written too.
  return 1;
}
