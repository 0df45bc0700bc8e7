// Animated GIF of the panel with giflib.
#include "capture/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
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

ColorMapObject* colour_map(const Indexed& picture) {
  GifColorType colours[kColours] = {};
  for (int i = 0; i < kColours && i < static_cast<int>(picture.palette.size()); ++i) {
    colours[i].Red = picture.palette[i][0];
    colours[i].Green = picture.palette[i][1];
    colours[i].Blue = picture.palette[i][2];
  }
  ColorMapObject* map = GifMakeMapObject(kColours, colours);
  if (!map) throw UsageError("--gif: out of memory");
  return map;
}

}  // namespace

GifWriter::GifWriter(Sink sink, const Look& look) : sink_(std::move(sink)), look_(look) {}

GifWriter::~GifWriter() {
  if (gif_) {
    int error = 0;
    EGifCloseFile(gif_, &error);
  }
}

uint64_t GifWriter::centiseconds(uint64_t at_ns) const {
  return (at_ns - first_ns_ + kNsPerCentisecond / 2) / kNsPerCentisecond;
}

void GifWriter::open(const Indexed& first) {
  int error = 0;
  gif_ = EGifOpen(this, write_out, &error);
  if (!gif_) throw UsageError(std::string("--gif: ") + GifErrorString(error));
  EGifSetGifVersion(gif_, true);
  global_ = first;
  ColorMapObject* map = colour_map(first);
  const int status = EGifPutScreenDesc(gif_, first.width, first.height, 8, 0, map);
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

GifWriter::Rect GifWriter::changed(const Indexed& picture) const {
  const Rect whole{0, 0, picture.width, picture.height};
  if (written_ == 0 || shown_.width != picture.width || shown_.height != picture.height ||
      shown_.palette != picture.palette)
    return whole;
  const size_t w = static_cast<size_t>(picture.width);
  const auto row_differs = [&](int y) {
    return std::memcmp(&picture.index[y * w], &shown_.index[y * w], w) != 0;
  };
  int top = 0, bottom = picture.height - 1;
  while (top <= bottom && !row_differs(top)) ++top;
  if (top > bottom) return Rect{0, 0, 1, 1};  // nothing changed: one pixel as it is
  while (!row_differs(bottom)) --bottom;
  int left = picture.width - 1, right = 0;
  for (int y = top; y <= bottom; ++y) {
    const uint8_t* a = &picture.index[y * w];
    const uint8_t* b = &shown_.index[y * w];
    int l = 0, r = picture.width - 1;
    while (l < left && a[l] == b[l]) ++l;
    while (r > right && a[r] == b[r]) --r;
    left = std::min(left, l);
    right = std::max(right, r);
  }
  if (right < left) right = left;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// GIF's variable-width LZW for four colours (minimum code size 2): codes 0..3 are the colours,
// 4 clears the table, 5 ends the picture, new strings get 6 up to 4095, the code width grows
// from 3 bits as the table does, and a full table is cleared. A string's code extended by a
// colour is looked up in codes_ directly, one load a pixel.
void GifWriter::put_pixels(const Indexed& picture, const Rect& r) {
  constexpr unsigned kClear = 4, kEnd = 5, kFirstFree = 6, kMaxCodes = 4096;
  codes_.assign(kMaxCodes * 4, 0);
  uint8_t sub[256];
  size_t sub_length = 0;
  uint32_t bits = 0;
  int bit_count = 0;
  unsigned width = 3;
  unsigned next_free = kFirstFree;
  const auto put_byte = [&](uint8_t byte) {
    sub[1 + sub_length++] = byte;
    if (sub_length == 255) {
      sub[0] = 255;
      check(EGifPutCodeNext(gif_, sub), gif_, "frame");
      sub_length = 0;
    }
  };
  const auto emit = [&](unsigned code) {
    bits |= code << bit_count;
    bit_count += static_cast<int>(width);
    while (bit_count >= 8) {
      put_byte(static_cast<uint8_t>(bits));
      bits >>= 8;
      bit_count -= 8;
    }
    // The decoder widens its codes once its table reaches the width's limit.
    if (next_free >= (1u << width) && width < 12) ++width;
  };
  emit(kClear);
  const size_t w = static_cast<size_t>(picture.width);
  unsigned current = picture.index[static_cast<size_t>(r.y) * w + static_cast<size_t>(r.x)] & 3u;
  bool first = true;
  for (int y = r.y; y < r.y + r.height; ++y) {
    const uint8_t* row = &picture.index[static_cast<size_t>(y) * w];
    for (int x = first ? r.x + 1 : r.x; x < r.x + r.width; ++x) {
      const unsigned colour = row[x] & 3u;
      uint16_t& slot = codes_[current * 4 + colour];
      if (slot != 0) {
        current = slot;
        continue;
      }
      emit(current);
      if (next_free < kMaxCodes) {
        slot = static_cast<uint16_t>(next_free++);
      } else {
        emit(kClear);
        std::fill(codes_.begin(), codes_.end(), 0);
        width = 3;
        next_free = kFirstFree;
      }
      current = colour;
    }
    first = false;
  }
  emit(current);
  emit(kEnd);
  if (bit_count > 0) put_byte(static_cast<uint8_t>(bits));
  if (sub_length > 0) {
    sub[0] = static_cast<uint8_t>(sub_length);
    check(EGifPutCodeNext(gif_, sub), gif_, "frame");
  }
  check(EGifPutCodeNext(gif_, nullptr), gif_, "frame");
}

void GifWriter::write(const Indexed& picture, uint64_t delay_cs) {
  if (!gif_) open(picture);
  const bool own_colours = picture.palette != global_.palette;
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
    ColorMapObject* map = own_colours ? colour_map(picture) : nullptr;
    if (!map && gif_->Image.ColorMap) {
      // giflib drops the previous frame's own colour table without freeing it when a frame
      // comes without one: free it here.
      GifFreeMapObject(gif_->Image.ColorMap);
      gif_->Image.ColorMap = nullptr;
    }
    const Rect r = changed(picture);
    const int status = EGifPutImageDesc(gif_, r.x, r.y, r.width, r.height, false, map);
    if (map) GifFreeMapObject(map);
    check(status, gif_, "frame");
    put_pixels(picture, r);
    shown_ = picture;
    ++written_;
  }
}

void GifWriter::frame(const PanelImage& image, uint8_t contrast, uint64_t at_ns) {
  Look look = look_;
  look.contrast = contrast;
  if (!have_pending_ && written_ == 0) first_ns_ = at_ns;
  if (have_pending_) {
    const uint64_t delay = centiseconds(at_ns) - centiseconds(pending_ns_);
    if (delay > 0) write(pending_, delay);
  }
  pending_ = render_indexed(image, look);
  pending_ns_ = at_ns;
  have_pending_ = true;
}

void GifWriter::finish(uint64_t end_ns, const PanelImage& shown, uint8_t contrast) {
  if (finished_) return;
  finished_ = true;
  if (!have_pending_ && written_ == 0) frame(shown, contrast, 0);
  if (have_pending_) {
    const uint64_t end = std::max(end_ns, pending_ns_);
    write(pending_, std::max<uint64_t>(1, centiseconds(end) - centiseconds(pending_ns_)));
    have_pending_ = false;
  }
  int error = 0;
  const int status = EGifCloseFile(gif_, &error);
  gif_ = nullptr;
  if (status == GIF_ERROR) throw UsageError(std::string("--gif: ") + GifErrorString(error));
}

}  // namespace sim
