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

// GIF's variable-width LZW for four colours (minimum code size 2). Codes 0..3 are the colours,
// 4 clears the table, 5 ends the picture; the decoder adds a string to its table for each code
// after the first (the string before it and the first pixel of this one), as codes 6 up to
// 4095; the code width grows from 3 bits as that table does, and a full table is cleared.
//
// put() is the greedy encoder: each code is the longest string in the table that the pixels go
// on with. The pixels come as runs of one colour. The strings that extend a string by one
// colour again and again form a chain that only ever grows at its end; keeping each chain as
// an array, a run goes along it in one step however long it is, instead of a table look-up a
// pixel, and the codes written are the same.
//
// A code keeps its string until the table is cleared, so pixels that repeat pixels written
// before may be written as the same codes again: end_string() makes a row of pixels start and
// end with a code of its own, and replay() writes the codes of such a row again.
class GifLzw {
 public:
  struct Run {
    uint32_t colour;  // 0..3
    uint32_t count;   // pixels, at least 1
  };
  GifLzw();
  // A new picture: the stream starts with a clear code.
  void start();
  // More pixels, compressed greedily, the first string going on from the pixels before.
  void put(const Run* runs, size_t count);
  // Writes the string of the pixels so far, if any; the next pixel (there must be one) has
  // `next_colour`.
  void end_string(unsigned next_colour);
  // The codes put() and end_string() wrote since start(): a place for replay().
  size_t written() const { return logged_ + log_base_; }
  // Writes the codes put() and end_string() wrote from `from` to `to` again, if they all still
  // mean what they did and the table has room for what the decoder adds meanwhile; false (and
  // nothing written) otherwise. Those codes must have started and ended with a string
  // (end_string() before and after), and the pixels before now must end one too.
  bool replay(size_t from, size_t to);
  // Ends the picture; the length of its compressed bytes, without sub-block lengths.
  size_t finish();
  const uint8_t* bytes() const { return out_.data(); }

 private:
  static constexpr unsigned kMaxCodes = 4096;
  // A chain in pool_: its length (codes on it, its root first), its capacity, then its codes.
  static constexpr unsigned kHead = 2;
  // A code's way onto a chain: where the chain starts in pool_ (high 16 bits) and the code's
  // place on it (low 16), so that a step along a run reads the code and then the chain, each
  // one load away. kNoLink while there is no chain.
  static constexpr uint32_t kNoLink = 0xFFFFFFFF;
  // The room a chain of strings of one colour alone starts with; others start with 4.
  static constexpr uint16_t kOneColourCapacity = 1024;
  // Chains hold every code learnt once and their roots, at most 2 * 4090 entries; a chain of
  // L entries (at least 2) took capacities 4, 8, ... up to less than 2 L (or 4), 4 L at most
  // in all, and a head for each, fewer than L of them: 6 L. The four chains of one colour
  // may take kOneColourCapacity and a head more each: 13 * 4096 in all will do.
  static constexpr uint32_t kPoolSize = 13 * kMaxCodes;
  static_assert(kPoolSize <= 0x10000, "a link holds where its chain starts in 16 bits");
  struct Code {
    // By colour: the chain this code's string goes on along with more of that colour (the one
    // it lies on, or the one rooted at it).
    uint32_t link[4];
  };
  // The bits of the codes written, the code width and the decoder's table size.
  struct Writing {
    uint8_t* out;
    uint8_t* out_end;
    uint64_t bits;
    unsigned bit_count, width, widen_at, next_free;
  };
  void emit(Writing& w, unsigned code);
  // After a code that was followed by `colour`: the decoder's next string, known to the
  // encoder as `code` one `colour` longer when `learn`; a full table is cleared. `link` is
  // the code's link for `colour`.
  void follow(Writing& w, unsigned code, unsigned colour, bool learn, uint32_t link);
  void learn(unsigned next_free, unsigned code, unsigned colour, uint32_t link);
  void claim_pool(uint32_t entries) const;
  // Forgets every string learnt, and the decoder's table and code width start afresh.
  void clear_table(Writing& w);
  void grow_output(Writing& w);

  std::vector<uint8_t> out_;
  Writing w_{};
  int current_ = -1;  // the code of the pixels read but not yet written, -1 if none
  std::vector<Code> codes_;
  std::vector<uint16_t> pool_;
  uint32_t pool_used_ = 0;
  // The codes written since the table was last cleared, `logged_` of them; log_base_ counts
  // those before. Each is followed by a string the decoder adds or by a clear, so at most
  // kMaxCodes come between clears: a fixed array, without a check of its room each time.
  std::vector<uint16_t> log_;
  size_t logged_ = 0;
  size_t log_base_ = 0;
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
  PanelImage pending_;
  PanelPalette pending_palette_{};
  uint64_t pending_ns_ = 0;
  bool have_pending_ = false;
  uint64_t first_ns_ = 0;
  uint64_t written_ = 0;
  bool finished_ = false;
};

}  // namespace sim
