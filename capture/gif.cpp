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
    const int status = EGifPutImageDesc(gif_, 0, 0, picture.width, picture.height, false, map);
    if (map) GifFreeMapObject(map);
    check(status, gif_, "frame");
    for (int y = 0; y < picture.height; ++y) {
      auto* row = const_cast<GifPixelType*>(&picture.index[static_cast<size_t>(y) * picture.width]);
      check(EGifPutLine(gif_, row, picture.width), gif_, "frame");
    }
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
