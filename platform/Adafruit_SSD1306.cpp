// The SSD1306 driver: frame buffer, panel initialisation and frame transfer over I2C.
#include "Adafruit_SSD1306.h"

#include <algorithm>
#include <cstring>

#include "board_link.h"
#include "splash.h"

namespace {
// Every write carries a control byte first: commands behind 0x00, display data behind 0x40.
constexpr uint8_t kCommandStream = 0x00;
constexpr uint8_t kDataStream = 0x40;
// The bus library's transactions hold 32 bytes: the control byte and 31 data bytes.
constexpr size_t kDataBytesPerWrite = 31;

size_t buffer_bytes(int16_t w, int16_t h) { return static_cast<size_t>(w) * static_cast<size_t>((h + 7) / 8); }
}  // namespace

Adafruit_SSD1306::Adafruit_SSD1306(uint8_t w, uint8_t h, TwoWire* twi, int8_t rst, uint32_t clkDuring,
                                   uint32_t clkAfter)
    : Adafruit_GFX(w, h), wire(twi), rst_pin(rst), clk_during(clkDuring), clk_after(clkAfter) {}

// The frame buffer is board RAM: it lasts until the board is reset or powered off, which is
// when it goes, whether or not this object is ever destroyed.
Adafruit_SSD1306::~Adafruit_SSD1306() = default;

// One transaction: the command stream's control byte, then the commands.
void Adafruit_SSD1306::send_commands(const uint8_t* commands, size_t count) {
  wire->transmit_chunks(i2caddr, kCommandStream, commands, count, count);
}

void Adafruit_SSD1306::ssd1306_command(uint8_t command) {
  wire->setClock(clk_during);
  send_commands(&command, 1);
  wire->setClock(clk_after);
}

bool Adafruit_SSD1306::begin(uint8_t vcs, uint8_t addr, bool, bool periphBegin) {
  if (!buffer) {
    buffer = static_cast<uint8_t*>(platform::hw().allocate(buffer_bytes(WIDTH, HEIGHT)));
    if (!buffer) return false;
  }
  clearDisplay();
  drawSplash();
  vccstate = vcs;
  i2caddr = addr ? addr : (HEIGHT == 32 ? 0x3C : 0x3D);
  if (periphBegin) wire->begin();
  // No reset line on this board (rst_pin < 0): nothing to pulse.

  const bool internal_pump = vcs == SSD1306_SWITCHCAPVCC;
  const uint8_t com_pins = HEIGHT == 32 ? 0x02 : 0x12;
  contrast = HEIGHT == 32 ? 0x8F : (internal_pump ? 0xCF : 0x9F);
  // The panel's power-on sequence, grouped as the controller's settings belong together.
  const uint8_t timing[] = {0xAE, 0xD5, 0x80, 0xA8};  // off; oscillator; multiplex ratio...
  const uint8_t mux = static_cast<uint8_t>(HEIGHT - 1);
  const uint8_t offset[] = {0xD3, 0x00, 0x40, 0x8D};  // no offset; start line 0; charge pump...
  const uint8_t pump = internal_pump ? 0x14 : 0x10;
  const uint8_t layout[] = {0x20, 0x00, 0xA1, 0xC8};  // horizontal addressing, remapped for the kit
  const uint8_t com = 0xDA;
  const uint8_t contrast_cmd = 0x81;
  const uint8_t precharge = 0xD9;
  const uint8_t precharge_value = internal_pump ? 0xF1 : 0x22;
  const uint8_t finish[] = {0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};  // VCOMH; RAM shown; normal; no scroll; on

  wire->setClock(clk_during);
  send_commands(timing, sizeof(timing));
  send_commands(&mux, 1);
  send_commands(offset, sizeof(offset));
  send_commands(&pump, 1);
  send_commands(layout, sizeof(layout));
  send_commands(&com, 1);
  send_commands(&com_pins, 1);
  send_commands(&contrast_cmd, 1);
  send_commands(&contrast, 1);
  send_commands(&precharge, 1);
  send_commands(&precharge_value, 1);
  send_commands(finish, sizeof(finish));
  wire->setClock(clk_after);
  return true;
}

void Adafruit_SSD1306::display() {
  if (!buffer) return;
  wire->setClock(clk_during);
  // The whole panel as the write window: pages 0 to the end, columns 0 to width - 1.
  const uint8_t window[] = {0x22, 0x00, 0xFF, 0x21, 0x00};
  const uint8_t last_column = static_cast<uint8_t>(WIDTH - 1);
  send_commands(window, sizeof(window));
  send_commands(&last_column, 1);

  // The buffer in writes of the control byte and 31 data bytes, each its own transaction.
  wire->transmit_chunks(i2caddr, kDataStream, buffer, buffer_bytes(WIDTH, HEIGHT), kDataBytesPerWrite);
  wire->setClock(clk_after);
}

void Adafruit_SSD1306::clearDisplay() {
  if (buffer) std::memset(buffer, 0, buffer_bytes(WIDTH, HEIGHT));
}

void Adafruit_SSD1306::invertDisplay(bool invert) { ssd1306_command(invert ? 0xA7 : 0xA6); }

void Adafruit_SSD1306::dim(bool dim) {
  const uint8_t commands[] = {0x81, static_cast<uint8_t>(dim ? 0 : contrast)};
  wire->setClock(clk_during);
  send_commands(commands, sizeof(commands));
  wire->setClock(clk_after);
}

void Adafruit_SSD1306::drawPixel(int16_t x, int16_t y, uint16_t color) {
  if (!buffer || x < 0 || x >= _width || y < 0 || y >= _height) return;
  paint(buffer[x + (y / 8) * WIDTH], static_cast<uint8_t>(1u << (y & 7)), color);
}

void Adafruit_SSD1306::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) { hrun(x, y, w, color); }

void Adafruit_SSD1306::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) { vrun(x, y, h, color); }

namespace {
// Rows top..bottom (top <= bottom, both on the screen) of a buffer column lit, a byte per page
// (`column` is its byte in page 0, `stride` the bytes from one page to the next).
inline void set_column(uint8_t* column, int stride, int top, int bottom) {
  uint8_t* p = column + (top >> 3) * stride;
  uint8_t* const last = column + (bottom >> 3) * stride;
  const uint8_t top_mask = static_cast<uint8_t>(0xFFu << (top & 7));
  const uint8_t bottom_mask = static_cast<uint8_t>(0xFFu >> (7 - (bottom & 7)));
  if (p == last) {
    *p |= top_mask & bottom_mask;
    return;
  }
  *p |= top_mask;
  for (p += stride; p != last; p += stride) *p = 0xFF;
  *last |= bottom_mask;
}
}  // namespace

void Adafruit_SSD1306::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
  uint8_t* const pixels = buffer;  // (locals: the byte stores below may not reload members)
  const int stride = WIDTH;
  const unsigned w = static_cast<unsigned>(_width), h = static_cast<unsigned>(_height);
  if (pixels && color == SSD1306_WHITE && (x1 - x0 == 1 || x0 - x1 == 1) && static_cast<unsigned>(x0) < w &&
      static_cast<unsigned>(x1) < w && static_cast<unsigned>(y0) < h && static_cast<unsigned>(y1) < h) {
    // Lit, between neighbouring columns, both ends on the screen: each segment of a trace.
    // The walk of line_runs gives one row in both columns for a level line; otherwise the
    // upper end's column lit from its row down over half the rise plus one row, the other
    // column the rest of the rows. Set here as two column runs, without the walk, the
    // clipping or the colour choice (nothing to clip, and the colour is known).
    const bool first_is_upper = y0 < y1;
    const int upper_x = first_is_upper ? x0 : x1, lower_x = first_is_upper ? x1 : x0;
    const int top = first_is_upper ? y0 : y1, bottom = first_is_upper ? y1 : y0;
    const int split = top + (bottom - top) / 2;  // the upper end's column's last row
    set_column(pixels + upper_x, stride, top, split);
    set_column(pixels + lower_x, stride, bottom == top ? top : split + 1, bottom);
    return;
  }
  any_line(x0, y0, x1, y1, color);
}

// Every other line: the runs of line_runs, clipped and in any colour, without the virtual call
// per run that the generic line makes.
void Adafruit_SSD1306::any_line(int x0, int y0, int x1, int y1, uint16_t color) {
  if (!buffer) return;
  line_runs(
      x0, y0, x1, y1, [&](int x, int y, int w) { hrun(x, y, w, color); },
      [&](int x, int y, int h) { vrun(x, y, h, color); });
}

void Adafruit_SSD1306::hrun(int x, int y, int w, uint16_t color) {
  if (!buffer || y < 0 || y >= _height || w <= 0) return;
  int from = x < 0 ? 0 : x;
  const int to = x + w > _width ? _width : x + w;  // one past the last column
  const uint8_t mask = static_cast<uint8_t>(1u << (y & 7));
  for (uint8_t* p = buffer + (y / 8) * WIDTH; from < to; ++from) paint(p[from], mask, color);
}

void Adafruit_SSD1306::vrun(int x, int y, int h, uint16_t color) {
  if (!buffer || x < 0 || x >= _width || h <= 0) return;
  int top = y < 0 ? 0 : y;
  const int end = y + h > _height ? _height : y + h;  // one past the last row
  while (top < end) {
    // The rows of this run that fall in the page of `top`, as one mask.
    const int page_end = (top | 7) + 1 < end ? (top | 7) + 1 : end;
    const uint8_t mask = static_cast<uint8_t>((0xFFu << (top & 7)) & (0xFFu >> (8 - ((page_end - 1) & 7) - 1)));
    paint(buffer[x + (top / 8) * WIDTH], mask, color);
    top = page_end;
  }
}

void Adafruit_SSD1306::drawColumns(int16_t x, int16_t y, const uint8_t* columns, int count, uint16_t color) {
  if (!buffer || y <= -8 || y >= _height) return;
  // Rows y..y+7 cover page `page` from row y & 7 and, unless y starts a page, the top of the
  // next one; a page above the screen (y < 0) or rows past its bottom are left out.
  const int page = y >= 0 ? y / 8 : -1;
  const int shift = y & 7;
  const auto page_rows = [&](int p) -> unsigned {  // the rows of page p on the screen
    if (p < 0 || p * 8 >= _height) return 0;
    const int below = _height - p * 8;
    return below < 8 ? (1u << below) - 1 : 0xFFu;
  };
  const unsigned upper = page_rows(page), lower = shift ? page_rows(page + 1) : 0;
  for (int col = 0; col < count; ++col) {
    const int cx = x + col;
    const unsigned bits = columns[col];
    if (cx < 0 || cx >= _width || bits == 0) continue;
    if (upper) paint(buffer[cx + page * WIDTH], static_cast<uint8_t>((bits << shift) & upper), color);
    if (lower) paint(buffer[cx + (page + 1) * WIDTH], static_cast<uint8_t>((bits >> (8 - shift)) & lower), color);
  }
}

bool Adafruit_SSD1306::getPixel(int16_t x, int16_t y) const {
  if (!buffer || x < 0 || x >= _width || y < 0 || y >= _height) return false;
  return buffer[x + (y / 8) * WIDTH] & (1u << (y & 7));
}

void Adafruit_SSD1306::drawSplash() {
  const int16_t x = static_cast<int16_t>((WIDTH - platform::kSplashWidth) / 2);
  const int16_t y = static_cast<int16_t>((HEIGHT - platform::kSplashHeight) / 2);
  drawBitmap(x, y, &platform::kSplash[0][0], platform::kSplashWidth, platform::kSplashHeight, SSD1306_WHITE);
}
