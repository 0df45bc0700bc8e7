// Animated GIF of the panel with giflib.
#include "capture/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/error.h"

namespace sim {

namespace {

constexpr uint64_t kNsPerCentisecond = 10000000;
constexpr uint64_t kLongestDelay = 65535;  // the field holds 16 bits
constexpr int kColours = 4;                // glass, lit top rows, lit, spare

int write_out(GifFileType* gif, const GifByteType* data, int length) {
  auto* writer = static_cast<GifWriter*>(gif->UserData);
  writer->sink()(data, static_cast<size_t>(length));
  return length;
}

void check(int status, GifFileType* gif, const char* what) {
  if (status != GIF_ERROR) return;
  throw UsageError(std::string("--gif: ") + what + ": " + GifErrorString(gif ? gif->Error : 0));
}

ColorMapObject* colour_map(const PanelPalette& palette) {
  GifColorType colours[kColours] = {};
  for (int i = 0; i < kColours; ++i) {
    colours[i].Red = palette[i][0];
    colours[i].Green = palette[i][1];
    colours[i].Blue = palette[i][2];
  }
  ColorMapObject* map = GifMakeMapObject(kColours, colours);
  if (!map) throw UsageError("--gif: out of memory");
  return map;
}

// The panel's rows as bit masks: bit x of rows[y][x / 64] is pixel (x, y).
using RowMasks = uint64_t[kPanelHeight][2];

// Transposes an 8 x 8 bit square held a row a byte: bit k of byte i goes to bit i of byte k.
uint64_t transpose8(uint64_t v) {
  uint64_t t = (v ^ (v >> 7)) & 0x00AA00AA00AA00AAull;
  v ^= t ^ (t << 7);
  t = (v ^ (v >> 14)) & 0x0000CCCC0000CCCCull;
  v ^= t ^ (t << 14);
  t = (v ^ (v >> 28)) & 0x00000000F0F0F0F0ull;
  v ^= t ^ (t << 28);
  return v;
}

// The panel keeps a column of eight rows a byte; eight such bytes side by side, transposed,
// are eight rows of eight columns.
void row_masks(const PanelImage& image, int first_row, int last_row, RowMasks& rows) {
  for (int page = first_row / 8; page <= last_row / 8; ++page) {
    for (int half = 0; half < 2; ++half) {
      uint64_t across[8];
      for (int group = 0; group < 8; ++group) {
        const uint8_t* columns = &image.bytes[page * kPanelWidth + (half * 8 + group) * 8];
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(columns[i]) << (8 * i);
        across[group] = transpose8(v);
      }
      for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (int group = 0; group < 8; ++group) row |= ((across[group] >> (8 * i)) & 0xFF) << (8 * group);
        rows[page * 8 + i][half] = row;
      }
    }
  }
}

constexpr unsigned kClear = 4, kEnd = 5, kFirstFree = 6;

}  // namespace

GifLzw::GifLzw() : out_(4096), codes_(kMaxCodes), pool_(kPoolSize), log_(kMaxCodes) {}

void GifLzw::clear_table(Writing& w) {
  pool_used_ = 0;
  for (unsigned colour = 0; colour < 4; ++colour)
    for (unsigned c = 0; c < 4; ++c) codes_[colour].link[c] = kNoLink;
  log_base_ += logged_;
  logged_ = 0;
  w.width = 3;
  w.widen_at = 8;
  w.next_free = kFirstFree;
}

void GifLzw::start() {
  w_.out = out_.data();
  w_.out_end = out_.data() + out_.size();
  w_.bits = 0;
  w_.bit_count = 0;
  current_ = -1;
  clear_table(w_);
  log_base_ = 0;
  emit(w_, kClear);
}

void GifLzw::grow_output(Writing& w) {
  const size_t used = static_cast<size_t>(w.out - out_.data());
  out_.resize(2 * out_.size());
  w.out = out_.data() + used;
  w.out_end = out_.data() + out_.size();
}

inline void GifLzw::emit(Writing& w, unsigned code) {
  w.bits |= static_cast<uint64_t>(code) << w.bit_count;
  w.bit_count += w.width;
  if (w.bit_count >= 32) {
    if (w.out_end - w.out < 4) grow_output(w);
    w.out[0] = static_cast<uint8_t>(w.bits);
    w.out[1] = static_cast<uint8_t>(w.bits >> 8);
    w.out[2] = static_cast<uint8_t>(w.bits >> 16);
    w.out[3] = static_cast<uint8_t>(w.bits >> 24);
    w.out += 4;
    w.bits >>= 32;
    w.bit_count -= 32;
  }
  // The decoder widens its codes once its table reaches the width's limit.
  if (w.next_free >= w.widen_at && w.width < 12) w.widen_at = 1u << ++w.width;
}

// kPoolSize is worked out to hold every chain of a table (gif.h); should that ever be wrong,
// the picture fails here instead of a chain being written past the pool's end.
inline void GifLzw::claim_pool(uint32_t entries) const {
  if (pool_used_ + entries > kPoolSize) throw std::logic_error("GIF encoder: its table's chains outgrew their pool");
}

// The string of `code` one `colour` longer becomes code `added`; `link` is the code's link for
// `colour`, which the caller has just read.
inline void GifLzw::learn(unsigned added, unsigned code, unsigned colour, uint32_t link) {
  uint16_t* const pool = pool_.data();
  if (link == kNoLink) {
    // Nothing yet is the string of `code` one `colour` longer: a chain rooted at `code`. The
    // strings of one colour alone grow longest (the glass a picture is mostly made of), so
    // their chains start with room enough not to move every so often as they grow.
    const uint16_t capacity = code == colour ? kOneColourCapacity : 4;
    claim_pool(kHead + capacity);
    uint16_t* const chain = pool + pool_used_;
    chain[0] = 1;
    chain[1] = capacity;
    chain[kHead] = static_cast<uint16_t>(code);
    link = pool_used_ << 16;
    codes_[code].link[colour] = link;
    pool_used_ += kHead + capacity;
  }
  uint32_t start = link >> 16;
  const uint32_t place = (link & 0xFFFF) + 1;
  // `code` had no string one `colour` longer, so it is the chain's last: the new code follows.
  if (pool[start] == pool[start + 1]) {
    // Full: the chain moves to twice the room, and the codes on it are told where it went.
    const uint32_t length = pool[start];
    claim_pool(kHead + 2 * length);
    std::memcpy(pool + pool_used_, pool + start, (kHead + length) * sizeof(uint16_t));
    start = pool_used_;
    pool[start + 1] = static_cast<uint16_t>(2 * length);
    pool_used_ += kHead + 2 * length;
    for (uint32_t i = 0; i < length; ++i) codes_[pool[start + kHead + i]].link[colour] = start << 16 | i;
  }
  pool[start + kHead + pool[start]++] = static_cast<uint16_t>(added);
  Code& to = codes_[added];
  for (unsigned i = 0; i < 4; ++i) to.link[i] = kNoLink;
  to.link[colour] = start << 16 | place;
}

inline void GifLzw::follow(Writing& w, unsigned code, unsigned colour, bool learn_it, uint32_t link) {
  if (w.next_free < kMaxCodes) {
    if (learn_it) learn(w.next_free, code, colour, link);
    ++w.next_free;
  } else {
    emit(w, kClear);
    clear_table(w);
  }
}

void GifLzw::put(const Run* runs, size_t run_count) {
  if (run_count == 0) return;
  // The writing state lives in a local: the stores of the bytes written could otherwise be
  // taken to change it, and it would be read back after each.
  Writing w = w_;
  const Code* codes = codes_.data();
  const uint16_t* const pool = pool_.data();
  size_t r = 0;
  size_t count = runs[0].count;
  unsigned current;
  if (current_ < 0) {
    current = runs[0].colour;
    --count;
  } else {
    current = static_cast<unsigned>(current_);
  }
  for (;;) {
    const unsigned colour = runs[r].colour;
    while (count > 0) {
      // As far along the chain of `colour` as the run and the chain go: each code on it is
      // the string before it one `colour` longer, which is what a look-up a pixel would find.
      uint32_t link = codes[current].link[colour];
      if (link != kNoLink) {
        const uint16_t* const chain = pool + (link >> 16);
        const uint32_t place = link & 0xFFFF;
        const size_t room = chain[0] - 1u - place;
        if (count <= room) {
          current = chain[kHead + place + count];
          break;
        }
        current = chain[kHead + chain[0] - 1u];
        count -= room;
        // The chain's last lies on it at its end: its link, without reading it.
        link = (link & 0xFFFF0000u) | (chain[0] - 1u);
      }
      // The string cannot go on with `colour`: write it; the next starts with this pixel.
      emit(w, current);
      log_[logged_++] = static_cast<uint16_t>(current);
      follow(w, current, colour, true, link);
      current = colour;
      --count;
    }
    if (++r == run_count) break;
    count = runs[r].count;
  }
  current_ = static_cast<int>(current);
  w_ = w;
}

void GifLzw::end_string(unsigned next_colour) {
  if (current_ < 0) return;
  const unsigned code = static_cast<unsigned>(current_);
  emit(w_, code);
  log_[logged_++] = static_cast<uint16_t>(code);
  // The string might have gone on with `next_colour`: then the decoder's new string is one
  // the table has already, and is left unused.
  const uint32_t link = codes_[code].link[next_colour];
  const bool known = link != kNoLink && (link & 0xFFFF) + 1u < pool_[link >> 16];
  follow(w_, code, next_colour, !known, link);
  current_ = -1;
}

// The codes are written as they were; the decoder adds a string for each again, the one
// before and the first pixel of the next, which the encoder need not learn: it has them
// already but for the last, and may leave any string unused.
bool GifLzw::replay(size_t from, size_t to) {
  if (current_ >= 0 || from < log_base_ || to > written() || from > to) return false;
  if (w_.next_free + (to - from) > kMaxCodes) return false;
  Writing w = w_;
  const uint16_t* codes = log_.data() + (from - log_base_);
  for (size_t i = 0; i < to - from; ++i) {
    emit(w, codes[i]);
    ++w.next_free;
  }
  w_ = w;
  return true;
}

size_t GifLzw::finish() {
  if (current_ >= 0) emit(w_, static_cast<unsigned>(current_));
  current_ = -1;
  emit(w_, kEnd);
  // At most 31 bits are left: four bytes.
  if (w_.out_end - w_.out < 4) grow_output(w_);
  for (; w_.bit_count > 0; w_.bit_count = w_.bit_count > 8 ? w_.bit_count - 8 : 0) {
    *w_.out++ = static_cast<uint8_t>(w_.bits);
    w_.bits >>= 8;
  }
  return static_cast<size_t>(w_.out - out_.data());
}

GifWriter::GifWriter(Sink sink, const Look& look) : sink_(std::move(sink)), look_(look), layout_(layout_of(look)) {}

GifWriter::~GifWriter() {
  if (gif_) {
    int error = 0;
    EGifCloseFile(gif_, &error);
  }
}

uint64_t GifWriter::centiseconds(uint64_t at_ns) const {
  return (at_ns - first_ns_ + kNsPerCentisecond / 2) / kNsPerCentisecond;
}

void GifWriter::open(const PanelPalette& palette) {
  int error = 0;
  gif_ = EGifOpen(this, write_out, &error);
  if (!gif_) throw UsageError(std::string("--gif: ") + GifErrorString(error));
  EGifSetGifVersion(gif_, true);
  global_ = palette;
  ColorMapObject* map = colour_map(palette);
  const int status = EGifPutScreenDesc(gif_, layout_.width, layout_.height, 8, 0, map);
  GifFreeMapObject(map);
  check(status, gif_, "screen");
  // Loop for ever.
  static const char kApplication[] = "NETSCAPE2.0";
  static const unsigned char kLoop[] = {1, 0, 0};
  check(EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE), gif_, "loop");
  check(EGifPutExtensionBlock(gif_, 11, kApplication), gif_, "loop");
  check(EGifPutExtensionBlock(gif_, 3, kLoop), gif_, "loop");
  check(EGifPutExtensionTrailer(gif_), gif_, "loop");
}

// In one palette the pictures of two panel images differ exactly in the dots of the panel
// pixels that differ (gaps and border are glass in both), so the rectangle is found on the
// panel's bits: the squares of the first and last differing rows and columns.
GifWriter::Rect GifWriter::changed(const PanelImage& image, const PanelPalette& palette) const {
  const Rect whole{0, 0, layout_.width, layout_.height};
  if (written_ == 0 || palette != shown_palette_) return whole;
  // Eight columns at a time: the differing rows of a page are the bits of its differences
  // together, its differing columns the bytes that are not zero.
  int left = kPanelWidth, right = -1, top = kPanelHeight, bottom = -1;
  for (int page = 0; page < kPanelHeight / 8; ++page) {
    uint64_t rows = 0;
    int first = -1, last = -1;
    for (int group = 0; group < kPanelWidth / 8; ++group) {
      uint64_t a, b;
      std::memcpy(&a, &image.bytes[page * kPanelWidth + group * 8], 8);
      std::memcpy(&b, &shown_.bytes[page * kPanelWidth + group * 8], 8);
      const uint64_t differs = a ^ b;
      if (differs == 0) continue;
      rows |= differs;
      if (first < 0) first = group;
      last = group;
    }
    if (first < 0) continue;
    const auto byte = [&](int x) { return image.bytes[page * kPanelWidth + x] ^ shown_.bytes[page * kPanelWidth + x]; };
    int l = first * 8, r = last * 8 + 7;
    while (byte(l) == 0) ++l;
    while (byte(r) == 0) --r;
    left = std::min(left, l);
    right = std::max(right, r);
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<unsigned>(rows >> (8 * i)) & 0xFFu;
    top = std::min(top, page * 8 + __builtin_ctz(bits));
    bottom = std::max(bottom, page * 8 + 31 - __builtin_clz(bits));
  }
  if (right < 0) return Rect{0, 0, 1, 1};  // nothing changed: one pixel as it is
  const Layout& at = layout_;
  return Rect{at.border + left * at.scale, at.border + top * at.scale, (right - left) * at.scale + at.dot,
              (bottom - top) * at.scale + at.dot};
}

// The rectangle's pixels as runs, a row after the other: glass up to a lit dot, the dot, and
// so on; rows of border and gap are glass all through. The rows of one panel row's dots are
// the same pixels: the first is written with the stretch from its first lit dot to its last
// as codes of its own, and the others write that stretch as the same codes again, each but
// the last together with the glass up to the next row's stretch, as that glass was written
// after the first. The glass around it otherwise goes on from the row before and into the next.
void GifWriter::put_pixels(const PanelImage& image, const Rect& r) {
  const Layout& at = layout_;
  const int x_end = r.x + r.width, y_end = r.y + r.height;
  const auto panel_row = [&](int y) { return y < at.border ? -1 : (y - at.border) / at.scale; };
  RowMasks rows;
  const int first_row = std::max(0, panel_row(r.y));
  const int last_row = std::min(kPanelHeight - 1, panel_row(y_end - 1));
  if (first_row <= last_row) row_masks(image, first_row, last_row, rows);
  // The panel columns whose squares meet the rectangle.
  const int first_column = std::max(0, (r.x - at.border) / at.scale);
  // Glass is gathered until something else comes and handed over as one run, in front of the
  // stretch that follows it when there is one: fewer, longer runs give the same codes.
  uint32_t glass = 0;
  // row[0] is left for that glass; the stretch's runs follow it.
  GifLzw::Run row[2 * kPanelWidth + 2];
  const auto put_glass = [&] {
    if (glass == 0) return;
    const GifLzw::Run run{kGlass, glass};
    lzw_.put(&run, 1);
    glass = 0;
  };
  const auto put_stretch = [&](size_t runs) {
    if (glass > 0) {
      row[0] = GifLzw::Run{kGlass, glass};
      lzw_.put(row, runs + 1);
      glass = 0;
    } else {
      lzw_.put(row + 1, runs);
    }
  };
  const uint32_t width = static_cast<uint32_t>(r.width);
  lzw_.start();
  for (int y = r.y; y < y_end;) {
    const int py = panel_row(y);
    const int dot_row = py < 0 ? 0 : y - at.border - py * at.scale;
    if (py < 0 || py >= kPanelHeight || dot_row >= at.dot) {
      glass += width;
      ++y;
      continue;
    }
    // The lit stretch of the row as runs from row[1] on, and the glass before and after it.
    size_t runs = 0;
    GifLzw::Run* const stretch = row + 1;
    const unsigned lit = py < 16 ? kLitTop : kLit;
    int x = -1;  // the end of the stretch so far
    int lead = r.width;
    for (int word = first_column / 64; word < 2; ++word) {
      uint64_t bits = rows[py][word];
      if (word == first_column / 64) bits &= ~0ull << (first_column % 64);
      for (; bits != 0; bits &= bits - 1) {
        const int left = at.border + (word * 64 + __builtin_ctzll(bits)) * at.scale;
        if (left >= x_end) break;
        const int from = std::max(r.x, left), to = std::min(x_end, left + at.dot);
        if (from >= to) continue;
        if (x < 0)
          lead = from - r.x;
        else if (from > x)
          stretch[runs++] = GifLzw::Run{kGlass, static_cast<uint32_t>(from - x)};
        if (runs > 0 && stretch[runs - 1].colour == lit)
          stretch[runs - 1].count += static_cast<uint32_t>(to - from);
        else
          stretch[runs++] = GifLzw::Run{lit, static_cast<uint32_t>(to - from)};
        x = to;
      }
    }
    // This panel row's dots, on as many rows of the rectangle as they reach.
    const int copies = std::min(at.dot - dot_row, y_end - y);
    y += copies;
    if (runs == 0) {
      glass += width * static_cast<uint32_t>(copies);
      continue;
    }
    const uint32_t before = static_cast<uint32_t>(lead), after = static_cast<uint32_t>(x_end - x);
    if (copies == 1) {
      glass += before;
      put_stretch(runs);
      glass += after;
      continue;
    }
    // What follows the stretch while its row is written again: glass, or the stretch.
    const unsigned next = lead > 0 || after > 0 ? unsigned{kGlass} : lit;
    // The codes of the stretch as first written, [from, to), and, once the next row's stretch
    // begins, those of the glass between the two, [to, glass_to): a row but the last is then
    // written again together with the glass after it, which is the same up to the next row's
    // stretch. Each span starts and ends with a string of its own.
    size_t from = 0, to = 0, glass_to = 0;
    bool kept = false, glass_kept = false;
    bool before_written = false;  // the glass before this row's stretch came with the last row
    for (int i = 0; i < copies; ++i) {
      const bool more = i + 1 < copies;
      if (!before_written) glass += before;
      before_written = false;
      if (kept) {
        put_glass();
        lzw_.end_string(lit);
        if (!glass_kept) {
          // The row before wrote its stretch afresh: the glass since is that between stretches.
          glass_to = lzw_.written();
          glass_kept = true;
        }
        if (more && lzw_.replay(from, glass_to)) {
          before_written = true;
          continue;
        }
        if (lzw_.replay(from, to)) {
          glass += after;
          continue;
        }
      }
      // The first row, or its codes no longer fit: the stretch afresh, kept if rows follow.
      kept = more;
      glass_kept = false;
      if (more) {
        put_glass();
        lzw_.end_string(lit);
        from = lzw_.written();
      }
      put_stretch(runs);
      if (more) {
        lzw_.end_string(next);
        to = lzw_.written();
      }
      glass += after;
    }
  }
  put_glass();
  const size_t stream = lzw_.finish();
  uint8_t sub[256];
  for (size_t at_byte = 0; at_byte < stream; at_byte += 255) {
    const size_t length = std::min<size_t>(255, stream - at_byte);
    sub[0] = static_cast<uint8_t>(length);
    std::memcpy(sub + 1, lzw_.bytes() + at_byte, length);
    check(EGifPutCodeNext(gif_, sub), gif_, "frame");
  }
  check(EGifPutCodeNext(gif_, nullptr), gif_, "frame");
}

void GifWriter::write(const PanelImage& image, const PanelPalette& palette, uint64_t delay_cs) {
  if (!gif_) open(palette);
  const bool own_colours = palette != global_;
  while (delay_cs > 0) {
    const uint64_t delay = std::min(delay_cs, kLongestDelay);
    delay_cs -= delay;
    GraphicsControlBlock control = {};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    control.DelayTime = static_cast<int>(delay);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const size_t length = EGifGCBToExtension(&control, extension);
    check(EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension), gif_, "frame");
    ColorMapObject* map = own_colours ? colour_map(palette) : nullptr;
    if (!map && gif_->Image.ColorMap) {
      // giflib drops the previous frame's own colour table without freeing it when a frame
      // comes without one: free it here.
      GifFreeMapObject(gif_->Image.ColorMap);
      gif_->Image.ColorMap = nullptr;
    }
    const Rect r = changed(image, palette);
    const int status = EGifPutImageDesc(gif_, r.x, r.y, r.width, r.height, false, map);
    if (map) GifFreeMapObject(map);
    check(status, gif_, "frame");
    put_pixels(image, r);
    shown_ = image;
    shown_palette_ = palette;
    ++written_;
  }
}

void GifWriter::frame(const PanelImage& image, uint8_t contrast, uint64_t at_ns) {
  if (!have_pending_ && written_ == 0) first_ns_ = at_ns;
  if (have_pending_) {
    const uint64_t delay = centiseconds(at_ns) - centiseconds(pending_ns_);
    if (delay > 0) write(pending_, pending_palette_, delay);
  }
  Look look = look_;
  look.contrast = contrast;
  pending_ = image;
  pending_palette_ = panel_palette(look);
  pending_ns_ = at_ns;
  have_pending_ = true;
}

void GifWriter::finish(uint64_t end_ns, const PanelImage& shown, uint8_t contrast) {
  if (finished_) return;
  finished_ = true;
  if (!have_pending_ && written_ == 0) frame(shown, contrast, 0);
  if (have_pending_) {
    const uint64_t end = std::max(end_ns, pending_ns_);
    write(pending_, pending_palette_, std::max<uint64_t>(1, centiseconds(end) - centiseconds(pending_ns_)));
    have_pending_ = false;
  }
  int error = 0;
  const int status = EGifCloseFile(gif_, &error);
  gif_ = nullptr;
  if (status == GIF_ERROR) throw UsageError(std::string("--gif: ") + GifErrorString(error));
}

}  // namespace sim
