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
// colours differ. The pictures are compressed by the LZW encoder of this file, fed straight
// from the panel's bits as runs of one colour; giflib writes the file around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture/image.h"

struct GifFileType;

namespace sim {

// GIF's variable-width LZW for four colours (minimum code size 2), the greedy encoder: each
// code is the longest string in the table that the pixels go on with. Codes 0..3 are the
// colours, 4 clears the table, 5 ends the picture, new strings get 6 up to 4095, the code
// width grows from 3 bits as the decoder's table does, and a full table is cleared.
//
// The pixels come as runs of one colour. The strings that extend a string by one colour again
// and again form a chain that only ever grows at its end; keeping each chain as an array, a
// run goes along it in one step however long it is, instead of a table look-up a pixel. The
// codes written are the same as a look-up a pixel gives.
class GifLzw {
 public:
  struct Run {
    uint32_t colour;  // 0..3
    uint32_t count;   // pixels, at least 1
  };
  GifLzw();
  // Compresses one picture given as runs in order (at least one pixel); the length of the
  // compressed bytes, without sub-block lengths. bytes() holds them until the next picture.
  size_t encode(const Run* runs, size_t count);
  const uint8_t* bytes() const { return out_.data(); }

 private:
  static constexpr unsigned kMaxCodes = 4096;
  static constexpr uint16_t kNone = 0xFFFF;
  // Chains hold every code after the first 6 once, and their roots, each in at most twice
  // its length (4 at first) and as much again left behind when it moved: 8 * 4096 do (the
  // pool grows should it ever not).
  static constexpr uint32_t kPoolSize = 8 * kMaxCodes;
  struct Code {
    // By colour: the chain this code's string goes on along with more of that colour (the one
    // it lies on, or the one rooted at it), kNone while there is none, and its place on it.
    uint16_t chain[4];
    uint16_t place[4];
  };
  struct Chain {
    uint32_t start;   // in pool_
    uint16_t length;  // codes on it, its root first
    uint16_t capacity;
  };
  void clear_table();

  std::vector<uint8_t> out_;
  std::vector<Code> codes_;
  std::vector<Chain> chains_;
  std::vector<uint16_t> pool_;
  unsigned chain_count_ = 0;
  uint32_t pool_used_ = 0;
};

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
  void open(const PanelPalette& palette);
  void write(const PanelImage& image, const PanelPalette& palette, uint64_t delay_cs);
  // Where the picture of `image` in `palette` differs from the frame written last (the whole
  // picture if its colours do).
  Rect changed(const PanelImage& image, const PanelPalette& palette) const;
  void put_pixels(const PanelImage& image, const Rect& r);
  uint64_t centiseconds(uint64_t at_ns) const;

  Sink sink_;
  Look look_;
  Layout layout_;
  GifFileType* gif_ = nullptr;
  PanelPalette global_{};  // the first frame's colours: the file's colour table
  PanelImage shown_;       // the frame written last, as a viewer shows it
  PanelPalette shown_palette_{};
  GifLzw lzw_;
  std::vector<GifLzw::Run> runs_;      // of the frame being written
  std::vector<GifLzw::Run> row_runs_;  // of one row of it
  PanelImage pending_;
  PanelPalette pending_palette_{};
  uint64_t pending_ns_ = 0;
  bool have_pending_ = false;
  uint64_t first_ns_ = 0;
  uint64_t written_ = 0;
  bool finished_ = false;
};

}  // namespace sim
