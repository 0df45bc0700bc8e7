// The SSD1306 driver: frame buffer, panel initialisation and frame transfer over I2C.
#include "Adafruit_SSD1306.h"

#include <cstring>

#include "board_link.h"
#include "font.h"
#include "splash.h"

namespace {
// Every write carries a control byte first: commands behind 0x00, display data behind 0x40.
constexpr uint8_t kCommandStream = 0x00;
constexpr uint8_t kDataStream = 0x40;
// The bus library's transactions hold 32 bytes: the control byte and 31 data bytes.
constexpr size_t kDataBytesPerWrite = 31;

size_t buffer_bytes(int16_t w, int16_t h) { return static_cast<size_t>(w) * static_cast<size_t>((h + 7) / 8); }

// The size of the board's panel, and the display of that size begun last (nullptr: none): a
// trace segment on it is told apart and drawn with the size as constants, not read from the
// display object at each segment.
constexpr int kPanelWidth = 128;
constexpr int kPanelHeight = 64;
constexpr int kPanelPages = kPanelHeight / 8;
constexpr int kTraceSegments = kPanelWidth - 1;  // from column x to x + 1, x = 0..126
Adafruit_SSD1306* panel_sized = nullptr;

// On a PC the panel-sized display records its trace instead of painting it segment by segment;
// on the device (a 32-bit Arm core) it paints each at once: the list and the picture below would
// take more RAM than the rest of the display kit together.
#if defined(__arm__)
constexpr bool kRecordTrace = false;
#else
constexpr bool kRecordTrace = true;
#endif

// The trace of the display that records one (its `owner`): the lit lines between neighbouring
// columns drawn since its buffer was last painted, the segment from column x at index x, in the
// order x = 0, 1, 2...; a line out of that order paints what is recorded and itself at once.
// Painting ORs the recorded lines' picture into the buffer. The firmware draws its trace from a
// shift register: each frame's segment x is the last frame's segment x + 1, so its picture is
// the last one moved left by a column, with column 0 (which loses the right half of the segment
// that left) and the new last segment drawn again. A clear of the owner's buffer waits with the
// segments: the picture is then copied over the buffer instead of ORed into it.
struct TracePicture {
  static constexpr int kSegments = kRecordTrace ? kTraceSegments : 1;
  static constexpr int kBytes = kRecordTrace ? kPanelWidth * kPanelPages : 1;

  Adafruit_SSD1306* owner = nullptr;
  int recorded = 0;        // segments recorded, columns 0..recorded - 1
  bool clear_due = false;  // the owner's buffer is dark but not yet cleared
  // The segments as y_left | y_right << 8: this frame's, and those the picture shows.
  uint16_t list[kSegments] = {};
  uint16_t shown[kSegments] = {};
  int shown_count = 0;  // 0: the picture shows nothing
  // The picture, laid out as the panel's frame buffer.
  uint8_t picture[kBytes] = {};
};
TracePicture trace;

inline uint16_t segment_rows(int y_left, int y_right) { return static_cast<uint16_t>(y_left | y_right << 8); }
}  // namespace

inline void Adafruit_SSD1306::settle() const {
  if (kRecordTrace && this == trace.owner && (trace.recorded | static_cast<int>(trace.clear_due))) paint_recorded();
}

Adafruit_SSD1306::Adafruit_SSD1306(uint8_t w, uint8_t h, TwoWire* twi, int8_t rst, uint32_t clkDuring,
                                   uint32_t clkAfter)
    : Adafruit_GFX(w, h), wire(twi), rst_pin(rst), clk_during(clkDuring), clk_after(clkAfter) {}

// The frame buffer is board RAM: it lasts until the board is reset or powered off, which is
// when it goes, whether or not this object is ever destroyed.
// Segments recorded and not yet painted are dropped with it: nothing can read its buffer any
// more (a buffer handed out is never recorded for).
Adafruit_SSD1306::~Adafruit_SSD1306() {
  if (kRecordTrace && trace.owner == this) trace.owner = nullptr;
  if (panel_sized == this) panel_sized = nullptr;
}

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
  if (WIDTH == kPanelWidth && HEIGHT == kPanelHeight && _width == WIDTH && _height == HEIGHT) {
    panel_sized = this;
    if (kRecordTrace) {
      // The display that recorded until now paints what it holds: it records no more.
      if (trace.owner && trace.owner != this) trace.owner->settle();
      trace.owner = buffer_handed_out ? nullptr : this;
      trace.recorded = 0;
      trace.clear_due = false;
      trace.shown_count = 0;
    }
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
  settle();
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

// On the display that records its trace, the clear is left until something else is drawn or
// read: a trace recorded after it is then copied into the buffer instead of ORed.
void Adafruit_SSD1306::clearDisplay() {
  if (kRecordTrace && this == trace.owner) {
    trace.recorded = 0;
    trace.clear_due = true;
    return;
  }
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
  settle();
  if (!buffer || x < 0 || x >= _width || y < 0 || y >= _height) return;
  paint(buffer[x + (y / 8) * WIDTH], static_cast<uint8_t>(1u << (y & 7)), color);
}

void Adafruit_SSD1306::drawFastHLine(int16_t x, int16_t y, int16_t w, uint16_t color) {
  settle();
  hrun(x, y, w, color);
}

void Adafruit_SSD1306::drawFastVLine(int16_t x, int16_t y, int16_t h, uint16_t color) {
  settle();
  vrun(x, y, h, color);
}

namespace {
// A line between neighbouring columns whose ends lie within two pages, as line_runs draws it:
// one row in both columns for a level line; otherwise the upper end's column from its row
// down over half the rise plus one row, the other column the rest of the rows down to its own
// row. kTwoPages.bytes[a][b] holds it for the left end on row a and the right end on row b of
// a pair of pages (0..15, the upper page first): the upper page's bytes of the left and the
// right column, then the lower page's. With both rows under 8 the line lies in the upper page
// and the lower page's bytes are 0.
struct TwoPageTable {
  uint8_t bytes[16][16][4] = {};
  constexpr TwoPageTable() {
    for (int a = 0; a < 16; ++a)
      for (int b = 0; b < 16; ++b) {
        const int top = a < b ? a : b, bottom = a < b ? b : a;
        const int split = top + (bottom - top) / 2;  // the upper end's column's last row
        const auto rows = [](int from, int to) { return (0xFFFFu << from) & (0xFFFFu >> (15 - to)); };
        const unsigned upper = rows(top, split), lower = bottom == top ? upper : rows(split + 1, bottom);
        const unsigned left = a == top ? upper : lower, right = a == top ? lower : upper;
        bytes[a][b][0] = static_cast<uint8_t>(left);
        bytes[a][b][1] = static_cast<uint8_t>(right);
        bytes[a][b][2] = static_cast<uint8_t>(left >> 8);
        bytes[a][b][3] = static_cast<uint8_t>(right >> 8);
      }
  }
};
constexpr TwoPageTable kTwoPages;

// The two bytes at `bytes` ORed into the two at `pixels` (neighbouring columns of a page), as
// one 16-bit operation: a byte-wise OR, the same in either byte order.
inline void or_pair(uint8_t* pixels, const uint8_t* bytes) {
  uint16_t have, add;
  std::memcpy(&have, pixels, 2);
  std::memcpy(&add, bytes, 2);
  have = static_cast<uint16_t>(have | add);
  std::memcpy(pixels, &have, 2);
}

// Rows top..bottom (top <= bottom, both on the screen) of a buffer column lit, a byte per page
// (`column` is its byte in page 0, `stride` the bytes from one page to the next).
void set_column(uint8_t* column, ptrdiff_t stride, int top, int bottom) {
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

// A lit segment from column x to column x + 1, every pixel on the screen (the caller checked):
// the rows of each column set straight into `pixels`, laid out as the frame buffer with pages
// `stride` bytes apart, without the walk, the clipping or the colour choice of the general line.
inline void draw_segment(uint8_t* pixels, ptrdiff_t stride, int x, int y_left, int y_right) {
  if (((y_left ^ y_right) >> 3) == 0) {
    // Both ends in one page (most segments of a trace): one pair of bytes.
    uint8_t* const page = pixels + x + (y_left >> 3) * stride;
    or_pair(page, kTwoPages.bytes[y_left & 7][y_right & 7]);
    return;
  }
  const int top = y_left < y_right ? y_left : y_right, bottom = y_left < y_right ? y_right : y_left;
  const int first_row = top & ~7;  // the upper end's page
  const unsigned a = static_cast<unsigned>(y_left - first_row), b = static_cast<unsigned>(y_right - first_row);
  if ((a | b) < 16) {
    // Across one page boundary (a step of a few rows that passes one): two pairs.
    uint8_t* const page = pixels + x + (first_row >> 3) * stride;
    const uint8_t* bytes = kTwoPages.bytes[a][b];
    or_pair(page, bytes);
    or_pair(page + stride, bytes + 2);
    return;
  }
  // Over three pages or more (a steep step): the upper end's column from its row down to the
  // split, the other column from below the split down to its row.
  const int split = top + (bottom - top) / 2;
  uint8_t* const column = pixels + x;
  set_column(column + (y_left == top ? 0 : 1), stride, top, split);
  set_column(column + (y_left == top ? 1 : 0), stride, split + 1, bottom);
}

// A recorded segment (y_left | y_right << 8) from column x.
void draw_recorded(uint8_t* pixels, ptrdiff_t stride, int x, uint16_t rows) {
  draw_segment(pixels, stride, x, rows & 0xFF, rows >> 8);
}
}  // namespace

// The recorded segments' picture, made anew or moved from the last one, ORed into the buffer
// (copied, when the buffer is to be dark); a clear that is due without segments is done here.
void Adafruit_SSD1306::paint_recorded() const {
  if constexpr (kRecordTrace) {  // nothing is recorded otherwise
    const int n = trace.recorded;
    trace.recorded = 0;
    if (n == 0) {
      std::memset(buffer, 0, buffer_bytes(WIDTH, HEIGHT));
      trace.clear_due = false;
      return;
    }
    uint8_t* const picture = trace.picture;
    if (n == trace.shown_count && std::memcmp(trace.list, trace.shown + 1, sizeof(uint16_t) * (n - 1)) == 0) {
      // The last picture moved left by one column (each page's column 0 into the column 127 of
      // the page above, then cleared). Column 0 held the right half of the segment that left and
      // is drawn again from its new segment alone; the new last segment adds its left half to the
      // column before it and its right half to a column that held nothing (or, for a full list,
      // column 127, cleared).
      std::memmove(picture, picture + 1, sizeof(trace.picture) - 1);
      for (int page = 0; page < kPanelPages; ++page) {
        picture[page * kPanelWidth] = 0;
        picture[page * kPanelWidth + kPanelWidth - 1] = 0;
      }
      draw_recorded(picture, kPanelWidth, 0, trace.list[0]);
      draw_recorded(picture, kPanelWidth, n - 1, trace.list[n - 1]);
    } else {
      std::memset(picture, 0, sizeof(trace.picture));
      for (int x = 0; x < n; ++x) draw_recorded(picture, kPanelWidth, x, trace.list[x]);
    }
    std::memcpy(trace.shown, trace.list, sizeof(uint16_t) * n);
    trace.shown_count = n;

    uint8_t* const out = buffer;
    if (trace.clear_due) {
      std::memcpy(out, picture, sizeof(trace.picture));
      trace.clear_due = false;
    } else {
      // Eight bytes at a time (a byte-wise OR, the same in either byte order).
      for (size_t i = 0; i < sizeof(trace.picture); i += 8) {
        uint64_t have, add;
        std::memcpy(&have, out + i, 8);
        std::memcpy(&add, picture + i, 8);
        have |= add;
        std::memcpy(out + i, &have, 8);
      }
    }
  }
}

// A segment on the display of the panel's size: recorded when it continues the trace being
// recorded (drawn leftwards), else painted at once, after what is recorded.
inline void Adafruit_SSD1306::panel_segment(int x, int y_left, int y_right) {
  if (kRecordTrace && this == trace.owner) {
    if (x == trace.recorded) {
      trace.list[x] = segment_rows(y_left, y_right);
      trace.recorded = x + 1;
      return;
    }
    settle();
  }
  draw_segment(buffer, kPanelWidth, x, y_left, y_right);
}

void Adafruit_SSD1306::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t color) {
  // The next segment of the trace being recorded: lit, from the column after the last one
  // rightwards, both ends on the screen.
  if (kRecordTrace && this == trace.owner && color == SSD1306_WHITE && x0 == trace.recorded && x1 == x0 + 1 &&
      static_cast<unsigned>(x0) < unsigned{kTraceSegments} && static_cast<unsigned>(y0) < unsigned{kPanelHeight} &&
      static_cast<unsigned>(y1) < unsigned{kPanelHeight}) {
    trace.list[x0] = segment_rows(y0, y1);
    trace.recorded = x0 + 1;
    return;
  }
  // Lit, between neighbouring columns, both ends on the screen: each segment of a trace. A
  // line's pixels do not depend on which end comes first, so a leftward one is drawn from its
  // left end.
  // On a display of the panel's size (it has its buffer) the size is known: nothing else of the
  // object is read.
  if (this == panel_sized && color == SSD1306_WHITE && static_cast<unsigned>(y0) < unsigned{kPanelHeight} &&
      static_cast<unsigned>(y1) < unsigned{kPanelHeight}) {
    if (x1 == x0 + 1 && static_cast<unsigned>(x0) < unsigned{kTraceSegments}) return panel_segment(x0, y0, y1);
    if (x0 == x1 + 1 && static_cast<unsigned>(x1) < unsigned{kTraceSegments}) return panel_segment(x1, y1, y0);
  }
  settle();
  const unsigned h = static_cast<unsigned>(_height);
  if (buffer && color == SSD1306_WHITE && static_cast<unsigned>(y0) < h && static_cast<unsigned>(y1) < h) {
    if (x1 == x0 + 1 && x0 >= 0 && x1 < _width) return draw_segment(buffer, WIDTH, x0, y0, y1);
    if (x0 == x1 + 1 && x1 >= 0 && x0 < _width) return draw_segment(buffer, WIDTH, x1, y1, y0);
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
  settle();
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

namespace {
// Bytes from this one on show the next byte's glyph (255 shows glyph 0), unless cp437(true).
unsigned first_shifted_byte(bool cp437) { return cp437 ? 256 : 176; }
const uint8_t* glyph_of(unsigned c, unsigned shifted_from) {
  return platform::kFont5x8[(c + (c >= shifted_from)) & 0xFF];
}

// A glyph's five columns ORed into the buffer from `cell`, the byte of its first column in the
// page of its top row, its rows starting `shift` rows down that page and, unless shift is 0,
// ending in the next page (`stride` bytes on).
inline void or_glyph(uint8_t* cell, ptrdiff_t stride, int shift, const uint8_t* glyph) {
  if (shift == 0) {
    // Four columns as one 32-bit OR (a byte-wise OR, the same in either byte order), then the
    // fifth.
    uint32_t have, add;
    std::memcpy(&have, cell, 4);
    std::memcpy(&add, glyph, 4);
    have |= add;
    std::memcpy(cell, &have, 4);
    cell[4] |= glyph[4];
    return;
  }
  for (int col = 0; col < 5; ++col) {
    cell[col] |= static_cast<uint8_t>(glyph[col] << shift);
    cell[stride + col] |= static_cast<uint8_t>(glyph[col] >> (8 - shift));
  }
}
}  // namespace

// Lit glyph pixels only (one colour, white) at size 1, the whole cell on the screen, so it needs
// no wrap and nothing is clipped: each glyph column's rows y..y+7 go into the page of y and,
// unless y starts a page, the top of the next (which exists: the cell's last row is on the
// screen). What drawChar would do through drawColumns, without its checks or the call.
bool Adafruit_SSD1306::plain_text_row() const {
  return buffer && textcolor == SSD1306_WHITE && textbgcolor == SSD1306_WHITE && textsize_x == 1 &&
         textsize_y == 1 && cursor_x >= 0 && cursor_y >= 0 && cursor_y + 8 <= _height;
}

size_t Adafruit_SSD1306::write(uint8_t c) {
  settle();
  if (plain_text_row() && c != '\n' && c != '\r' && cursor_x + 6 <= _width) {
    const uint8_t* const glyph = glyph_of(c, first_shifted_byte(_cp437));
    or_glyph(buffer + cursor_x + (cursor_y >> 3) * WIDTH, WIDTH, cursor_y & 7, glyph);
    cursor_x = static_cast<int16_t>(cursor_x + 6);
    return 1;
  }
  return Adafruit_GFX::write(c);
}

namespace {
// The glyphs of text..end along a row of cells from column x while each cell starts at or
// before column `last`, up to a line feed; CR draws nothing. Returns where it stopped and
// leaves x at the cursor's column there. The row's top is `shift` rows down the page whose
// byte of column 0 is `row`; glyphs of bytes from `shifted_from` on are the next byte's.
template <bool kPageAligned>
const uint8_t* draw_glyph_run(uint8_t* row, ptrdiff_t stride, int shift, int& x, int last, unsigned shifted_from,
                              const uint8_t* text, const uint8_t* end) {
  int at = x;
  for (; text != end; ++text) {
    const unsigned c = *text;
    if (c <= '\r') {
      if (c == '\r') continue;  // drawn as nothing, the cursor stays
      if (c == '\n') break;
    }
    if (at > last) break;
    or_glyph(row + at, stride, kPageAligned ? 0 : shift, glyph_of(c, shifted_from));
    at += 6;
  }
  x = at;
  return text;
}
}  // namespace

// The run's glyphs along the cursor's text row, as write(c) draws each, until a byte that is
// not a plain glyph (a line feed, a cell past the right edge: the wrap) or the end; that byte
// goes through write(c), and the run goes on from where it leaves the cursor.
size_t Adafruit_SSD1306::write(const uint8_t* text, size_t size) {
  settle();
  const uint8_t* const end = text + size;
  while (text != end) {
    if (plain_text_row()) {
      // What the loop reads of the object, read once: its stores into the buffer could
      // otherwise be taken to change it.
      const ptrdiff_t stride = WIDTH;
      uint8_t* const row = buffer + (cursor_y >> 3) * stride;
      const int shift = cursor_y & 7;
      const int last = _width - 6;  // the last column a whole cell starts at
      const unsigned shifted_from = first_shifted_byte(_cp437);
      int x = cursor_x;
      text = shift == 0 ? draw_glyph_run<true>(row, stride, 0, x, last, shifted_from, text, end)
                        : draw_glyph_run<false>(row, stride, shift, x, last, shifted_from, text, end);
      cursor_x = static_cast<int16_t>(x);
      if (text == end) break;
    }
    Adafruit_SSD1306::write(*text++);
  }
  return size;
}

uint8_t* Adafruit_SSD1306::getBuffer() {
  if (buffer) {
    settle();
    if (kRecordTrace && trace.owner == this) trace.owner = nullptr;
    buffer_handed_out = true;
  }
  return buffer;
}

bool Adafruit_SSD1306::getPixel(int16_t x, int16_t y) const {
  settle();
  if (!buffer || x < 0 || x >= _width || y < 0 || y >= _height) return false;
  return buffer[x + (y / 8) * WIDTH] & (1u << (y & 7));
}

void Adafruit_SSD1306::drawSplash() {
  const int16_t x = static_cast<int16_t>((WIDTH - platform::kSplashWidth) / 2);
  const int16_t y = static_cast<int16_t>((HEIGHT - platform::kSplashHeight) / 2);
  drawBitmap(x, y, &platform::kSplash[0][0], platform::kSplashWidth, platform::kSplashHeight, SSD1306_WHITE);
}
