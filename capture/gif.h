// An animated GIF of the panel: one frame per frame the panel received, each shown for the
// virtual time until the next, looping for ever.
//
// GIF delays count hundredths of a second. Each frame's delay is the difference of the
// rounded times of its own start and the next frame's start, so the rounding never adds up:
// the delays sum to the time from the first frame to the end of the run. A frame that would
// be shown for less than a hundredth is replaced by the next one.
//
// Each frame after the first holds only the rectangle in which it differs from the frame
// before (the rest stays on the screen, as GIF frames that are not disposed do), unless its
// colours differ. The pictures are compressed by an LZW encoder of this file, with a table
// indexed by code and colour instead of giflib's hashing; giflib writes the file around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture/image.h"

struct GifFileType;

namespace sim {

class GifWriter {
 public:
  using Sink = std::function<void(const uint8_t* data, size_t length)>;

  // `look` gives scale, gap and theme; each frame brings its own contrast.
  GifWriter(Sink sink, const Look& look);
  ~GifWriter();
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // The panel shows `image` with `contrast` from `at_ns` on.
  void frame(const PanelImage& image, uint8_t contrast, uint64_t at_ns);
  // The run ended at `end_ns`. With no frame at all the GIF holds one frame of `shown`, the
  // panel's picture, for the whole run. Writes the last frame and the trailer.
  void finish(uint64_t end_ns, const PanelImage& shown, uint8_t contrast);

  uint64_t frames_written() const { return written_; }
  Sink& sink() { return sink_; }

 private:
  struct Rect {
    int x, y, width, height;
  };
  void open(const Indexed& first);
  void write(const Indexed& picture, uint64_t delay_cs);
  // Where `picture` differs from the frame written last (the whole picture if its colours do).
  Rect changed(const Indexed& picture) const;
  void put_pixels(const Indexed& picture, const Rect& r);
  uint64_t centiseconds(uint64_t at_ns) const;

  Sink sink_;
  Look look_;
  GifFileType* gif_ = nullptr;
  Indexed global_;  // the first frame: its palette is the file's colour table
  Indexed shown_;   // the frame written last, as a viewer shows it
  // The LZW table: codes_[code * 4 + colour] is the code of that string extended by that
  // colour, 0 while there is none.
  std::vector<uint16_t> codes_;
  Indexed pending_;
  uint64_t pending_ns_ = 0;
  bool have_pending_ = false;
  uint64_t first_ns_ = 0;
  uint64_t written_ = 0;
  bool finished_ = false;
};

}  // namespace sim
