// The animated GIF of the panel: frame timing, the rectangle each frame carries, and the
// encoder that compresses the frames, all checked by decoding with giflib.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/gif.h"
#include "capture/image.h"
#include "sim/simulation.h"

namespace {

using Pixels = sim::GifLzw::Run;

struct DecodedGif {
  int width = 0, height = 0;
  std::vector<int> delays;
  bool loops = false;
  std::vector<std::vector<uint8_t>> frames;  // indices, whole pictures
  std::vector<int> areas;                    // pixels each frame's rectangle carries
  std::vector<std::array<int, 4>> rects;     // left, top, width, height
  std::vector<std::vector<GifColorType>> colours;
};

// giflib reading a file held in memory.
struct MemoryReader {
  const std::vector<uint8_t>* data;
  size_t at = 0;
};

GifFileType* open_in_memory(MemoryReader& reader, int* error) {
  return DGifOpen(&reader, [](GifFileType* g, GifByteType* out, int n) {
    auto* r = static_cast<MemoryReader*>(g->UserData);
    const int take = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), r->data->size() - r->at));
    std::memcpy(out, r->data->data() + r->at, static_cast<size_t>(take));
    r->at += static_cast<size_t>(take);
    return take;
  }, error);
}

// A GIF writer's sink that keeps the file in `bytes`.
sim::GifWriter::Sink into(std::vector<uint8_t>& bytes) {
  return [&bytes](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); };
}

DecodedGif decode(const std::vector<uint8_t>& bytes) {
  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* gif = open_in_memory(reader, &error);
  DecodedGif d;
  if (!gif) return d;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK);
  d.width = gif->SWidth;
  d.height = gif->SHeight;
  for (int i = 0; i < gif->ImageCount; ++i) {
    GraphicsControlBlock control;
    if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) d.delays.push_back(control.DelayTime);
    // What a viewer shows: each frame's rectangle drawn over the picture before it.
    const SavedImage& image = gif->SavedImages[i];
    std::vector<uint8_t> frame = d.frames.empty() ? std::vector<uint8_t>(static_cast<size_t>(d.width) * d.height, 0)
                                                  : d.frames.back();
    const GifImageDesc& at = image.ImageDesc;
    EXPECT_LE(at.Left + at.Width, d.width);
    EXPECT_LE(at.Top + at.Height, d.height);
    for (int y = 0; y < at.Height; ++y)
      std::memcpy(&frame[static_cast<size_t>(at.Top + y) * d.width + at.Left], image.RasterBits + y * at.Width,
                  static_cast<size_t>(at.Width));
    d.frames.push_back(std::move(frame));
    d.areas.push_back(at.Width * at.Height);
    d.rects.push_back({at.Left, at.Top, at.Width, at.Height});
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    d.colours.emplace_back(map->Colors, map->Colors + map->ColorCount);
    for (int e = 0; e < image.ExtensionBlockCount; ++e) {
      const ExtensionBlock& b = image.ExtensionBlocks[e];
      if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 && std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0)
        d.loops = true;
    }
  }
  DGifCloseFile(gif, &error);
  return d;
}


// Where two pictures of one size differ: left, top, width and height; one pixel at the
// corner if nowhere.
std::array<int, 4> changed_rectangle(const sim::Indexed& before, const sim::Indexed& after) {
  int left = after.width, right = -1, top = after.height, bottom = -1;
  for (int y = 0; y < after.height; ++y)
    for (int x = 0; x < after.width; ++x) {
      const size_t i = static_cast<size_t>(y) * after.width + x;
      if (before.index[i] == after.index[i]) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return {0, 0, 1, 1};
  return {left, top, right - left + 1, bottom - top + 1};
}

struct LookCase {
  int scale, gap;
  sim::Theme theme;
  sim::Look look() const {
    sim::Look l;
    l.scale = scale;
    l.gap = gap;
    l.theme = theme;
    return l;
  }
  std::string name() const { return "scale " + std::to_string(scale) + " gap " + std::to_string(gap); }
};
const LookCase kLooks[] = {
    {1, 0, sim::Theme::white},  {2, 1, sim::Theme::blue},       {3, 0, sim::Theme::yellow_blue},
    {4, 1, sim::Theme::white},  {4, 0, sim::Theme::yellow_blue}, {5, 2, sim::Theme::blue},
    {7, 3, sim::Theme::white},
};

// GIF's LZW for four colours a pixel at a time, with a table of the code of each string one
// colour longer: the plain greedy encoder the run-wise one must agree with.
std::vector<uint8_t> encode_a_pixel_at_a_time(const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> out;
  std::vector<uint16_t> table(4096 * 4, 0);
  uint32_t bits = 0;
  int bit_count = 0;
  unsigned width = 3, next_free = 6;
  const auto emit = [&](unsigned code) {
    bits |= code << bit_count;
    bit_count += static_cast<int>(width);
    for (; bit_count >= 8; bit_count -= 8, bits >>= 8) out.push_back(static_cast<uint8_t>(bits));
    if (next_free >= (1u << width) && width < 12) ++width;
  };
  emit(4);
  unsigned current = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    uint16_t& longer = table[current * 4 + pixels[i]];
    if (longer != 0) {
      current = longer;
      continue;
    }
    emit(current);
    if (next_free < 4096) {
      longer = static_cast<uint16_t>(next_free++);
    } else {
      emit(4);
      std::fill(table.begin(), table.end(), 0);
      width = 3;
      next_free = 6;
    }
    current = pixels[i];
  }
  emit(current);
  emit(5);
  if (bit_count > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

// A one-frame GIF of `width` x `height` four-colour pixels around a compressed stream, decoded
// by giflib: the frame's pixels, empty if giflib refuses the stream.
std::vector<uint8_t> decode_stream(const std::vector<uint8_t>& stream, int width, int height) {
  std::vector<uint8_t> file = {'G', 'I', 'F', '8', '9', 'a'};
  const auto word = [&](int v) {
    file.push_back(static_cast<uint8_t>(v));
    file.push_back(static_cast<uint8_t>(v >> 8));
  };
  word(width);
  word(height);
  file.insert(file.end(), {0x81, 0, 0});  // a global table of 4 colours
  for (int i = 0; i < 12; ++i) file.push_back(static_cast<uint8_t>(i * 20));
  file.push_back(0x2C);
  word(0);
  word(0);
  word(width);
  word(height);
  file.push_back(0);
  file.push_back(2);  // minimum code size
  for (size_t at = 0; at < stream.size(); at += 255) {
    const size_t n = std::min<size_t>(255, stream.size() - at);
    file.push_back(static_cast<uint8_t>(n));
    file.insert(file.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                stream.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  file.push_back(0);
  file.push_back(0x3B);
  MemoryReader reader{&file};
  int error = 0;
  GifFileType* gif = open_in_memory(reader, &error);
  std::vector<uint8_t> pixels;
  if (!gif) return pixels;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1) {
    const size_t n = static_cast<size_t>(width) * height;
    pixels.assign(gif->SavedImages[0].RasterBits, gif->SavedImages[0].RasterBits + n);
  }
  DGifCloseFile(gif, &error);
  return pixels;
}

std::vector<uint8_t> pixels_of(const std::vector<Pixels>& runs) {
  std::vector<uint8_t> pixels;
  for (const Pixels& r : runs) pixels.insert(pixels.end(), r.count, static_cast<uint8_t>(r.colour));
  return pixels;
}

std::vector<uint8_t> stream_of(sim::GifLzw& lzw) {
  const size_t n = lzw.finish();
  return std::vector<uint8_t>(lzw.bytes(), lzw.bytes() + n);
}

// Runs of random colours with lengths up to `longest`, `pixels` in all.
std::vector<Pixels> random_runs(std::mt19937& rng, size_t pixels, unsigned colours, uint32_t longest) {
  std::vector<Pixels> runs;
  for (size_t left = pixels; left > 0;) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, 1 + rng() % longest));
    runs.push_back(Pixels{static_cast<uint32_t>(rng() % colours), n});
    left -= n;
  }
  return runs;
}

// Runs are compressed to the very codes a look-up a pixel gives: for short and long runs, runs
// of one colour one after the other, pictures that fill the table many times over, strings of
// one colour longer than the room their chain starts with, and a run handed over in pieces.
TEST(GifEncoder, RunsGiveTheCodesOfAPixelAtATime) {
  struct Case {
    const char* name;
    size_t pixels;
    unsigned colours;
    uint32_t longest;
  } const cases[] = {
      {"one pixel", 1, 4, 1},
      {"noise of single pixels", 40000, 4, 1},
      {"short runs of four colours", 60000, 4, 6},
      {"long runs of two colours", 200000, 2, 700},
      {"very long runs", 400000, 3, 40000},
      {"one colour all through", 150000, 1, 150000},
      {"runs long enough that their chains outgrow the room they start with", 4000000, 2, 400000},
  };
  sim::GifLzw lzw;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(static_cast<uint32_t>(c.pixels));
    const std::vector<Pixels> runs = random_runs(rng, c.pixels, c.colours, c.longest);
    const std::vector<uint8_t> pixels = pixels_of(runs);
    const std::vector<uint8_t> expected = encode_a_pixel_at_a_time(pixels);
    lzw.start();
    lzw.put(runs.data(), runs.size());
    EXPECT_EQ(stream_of(lzw), expected);
    // The same pixels in pieces: runs cut in two, in calls of a few runs each.
    std::vector<Pixels> cut;
    for (const Pixels& r : runs) {
      const uint32_t first = r.count > 1 ? 1 + static_cast<uint32_t>(rng() % (r.count - 1)) : r.count;
      cut.push_back(Pixels{r.colour, first});
      if (first < r.count) cut.push_back(Pixels{r.colour, r.count - first});
    }
    lzw.start();
    for (size_t at = 0; at < cut.size();) {
      const size_t n = std::min<size_t>(cut.size() - at, 1 + rng() % 5);
      lzw.put(cut.data() + at, n);
      at += n;
    }
    const std::vector<uint8_t> in_pieces = stream_of(lzw);
    EXPECT_EQ(in_pieces, expected);
    if (c.pixels % 1000 == 0) {
      EXPECT_EQ(decode_stream(in_pieces, 1000, static_cast<int>(c.pixels / 1000)), pixels);
    }
  }
}

// Rows written again as the codes of an earlier row decode to their pixels: rows of few kinds
// that repeat, some after the table was cleared (then the codes are refused and the row is
// compressed afresh), some when the table has no room left for them.
TEST(GifEncoder, RowsWrittenAgainAsTheirCodesDecodeToTheirPixels) {
  struct Case {
    const char* name;
    int width, rows, kinds;
    unsigned colours;
    uint32_t longest;
  } const cases[] = {
      {"a few kinds of busy rows", 300, 400, 5, 3, 8},
      {"noisy rows, the table cleared often", 500, 300, 40, 4, 2},
      {"narrow rows of one run", 7, 900, 3, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(static_cast<uint32_t>(c.width));
    std::vector<std::vector<Pixels>> kinds;
    for (int k = 0; k < c.kinds; ++k) kinds.push_back(random_runs(rng, static_cast<size_t>(c.width), c.colours, c.longest));
    std::vector<int> order;
    for (int i = 0; i < c.rows; ++i) order.push_back(static_cast<int>(rng() % static_cast<unsigned>(c.kinds)));
    std::vector<uint8_t> pixels;
    for (int k : order) {
      const std::vector<uint8_t> row = pixels_of(kinds[static_cast<size_t>(k)]);
      pixels.insert(pixels.end(), row.begin(), row.end());
    }
    sim::GifLzw lzw;
    lzw.start();
    struct Kept {
      bool kept = false;
      size_t from = 0, to = 0;
    };
    std::vector<Kept> kept(static_cast<size_t>(c.kinds));
    int replayed = 0, refused = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const std::vector<Pixels>& row = kinds[static_cast<size_t>(order[i])];
      Kept& k = kept[static_cast<size_t>(order[i])];
      lzw.end_string(row.front().colour);
      if (k.kept) {
        if (lzw.replay(k.from, k.to)) {
          ++replayed;
          continue;
        }
        ++refused;
      }
      k.from = lzw.written();
      lzw.put(row.data(), row.size());
      if (i + 1 < order.size()) lzw.end_string(kinds[static_cast<size_t>(order[i + 1])].front().colour);
      k.to = lzw.written();
      k.kept = true;
    }
    EXPECT_GT(replayed, c.rows / 4);
    if (c.colours == 4) {
      EXPECT_GT(refused, 0) << "rows whose codes a clear made void";
    }
    EXPECT_EQ(decode_stream(stream_of(lzw), c.width, c.rows), pixels);
  }
}

// A row is written again only from the end of a string: with the pixels before still open,
// replay() refuses and writes nothing.
TEST(GifEncoder, NoRowWrittenAgainInTheMiddleOfAString) {
  const std::vector<Pixels> row = {{1, 5}, {2, 9}, {0, 3}};
  const auto encode = [&](bool try_open) {
    sim::GifLzw lzw;
    lzw.start();
    const size_t from = lzw.written();
    lzw.put(row.data(), row.size());
    lzw.end_string(1);
    const size_t to = lzw.written();
    lzw.put(row.data(), 1);
    if (try_open) {
      EXPECT_FALSE(lzw.replay(from, to));
    }
    lzw.put(row.data() + 1, row.size() - 1);
    lzw.end_string(1);
    EXPECT_TRUE(lzw.replay(from, to));
    return stream_of(lzw);
  };
  const std::vector<uint8_t> stream = encode(true);
  EXPECT_EQ(stream, encode(false));
  std::vector<uint8_t> pixels = pixels_of(row);
  const std::vector<uint8_t> once = pixels;
  for (int i = 0; i < 2; ++i) pixels.insert(pixels.end(), once.begin(), once.end());
  EXPECT_EQ(decode_stream(stream, 17, 3), pixels);
}

TEST(PanelGif, OneLoopingFramePerTransferTimedByVirtualTimeWithoutDrift) {
  std::vector<uint8_t> bytes;
  sim::Look look;
  look.scale = 2;
  look.theme = sim::Theme::yellow_blue;
  sim::GifWriter gif(into(bytes), look);
  // Frames 75.98 ms apart from 1.2 s on: 7.598 hundredths each, rounding must not drift.
  sim::PanelImage image;
  const uint64_t first = 1200000000, step = 75980000;
  const int count = 50;
  for (int i = 0; i < count; ++i) {
    image.set(i, 20, true);
    gif.frame(image, i < 25 ? 0xCF : 0x00, first + i * step);
  }
  // A frame hardly a hundredth after the last is replaced by the next.
  gif.frame(image, 0x00, first + count * step + 3000000);
  image.set(100, 5, true);
  gif.frame(image, 0x00, first + count * step + 4000000);
  const uint64_t end = first + (count + 1) * step;
  gif.finish(end, image, 0);

  const DecodedGif d = decode(bytes);
  EXPECT_TRUE(d.loops);
  EXPECT_EQ(d.width, 128 * 2 + 8);
  ASSERT_EQ(d.frames.size(), static_cast<size_t>(count + 1));
  ASSERT_EQ(d.delays.size(), d.frames.size());
  int total = 0;
  for (int delay : d.delays) {
    EXPECT_TRUE(delay == 7 || delay == 8) << delay;
    total += delay;
  }
  EXPECT_EQ(total, static_cast<int>((end - first + 5000000) / 10000000));
  // The last frame is the one that replaced its short-lived predecessor.
  const std::vector<uint8_t>& last = d.frames.back();
  const auto index_at = [&](const std::vector<uint8_t>& f, int x, int y) {
    return f[static_cast<size_t>(4 + y * 2) * d.width + 4 + x * 2];
  };
  EXPECT_NE(index_at(last, 100, 5), sim::kGlass);
  EXPECT_EQ(index_at(d.frames[0], 1, 20), sim::kGlass);
  EXPECT_NE(index_at(d.frames[0], 0, 20), sim::kGlass);
  // Yellow over the top rows; the contrast change brings the frame's own colours.
  const GifColorType top = d.colours[0][sim::kLitTop], low = d.colours[0][sim::kLit];
  EXPECT_GT(top.Red, top.Blue);
  EXPECT_GT(low.Blue, low.Red);
  EXPECT_GT(d.colours[0][sim::kLit].Blue, d.colours[30][sim::kLit].Blue);
}

// Frames carry only what changed, compressed by the writer's own encoder: decoded by giflib
// and drawn over one another they are the pictures, also for noise that fills the encoder's
// table many times over, for frames that change nothing and for a change of contrast.
TEST(PanelGif, FramesDecodeToThePicturesTheyShow) {
  for (const LookCase& c : kLooks) {
    SCOPED_TRACE(c.name());
    const sim::Look look = c.look();
    std::vector<uint8_t> bytes;
    sim::GifWriter gif(into(bytes), look);
    std::mt19937 rng(static_cast<uint32_t>(c.scale * 7 + c.gap));
    std::vector<sim::PanelImage> images;
    std::vector<uint8_t> contrasts;
    sim::PanelImage image;
    for (int i = 0; i < 12; ++i) {
      if (i < 3) {
        for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(rng());  // noise
      } else if (i == 6 || i == 7) {
        // nothing changes
      } else {
        image.set(static_cast<int>(rng() % 128), static_cast<int>(rng() % 64), true);  // one pixel
        if (i % 2) image.set(5 + i, 30, true);
      }
      images.push_back(image);
      contrasts.push_back(i == 9 ? 0x10 : 0xCF);
      gif.frame(image, contrasts.back(), 100000000ull * static_cast<uint64_t>(i));
    }
    gif.finish(1300000000, image, 0xCF);
    const DecodedGif d = decode(bytes);
    ASSERT_EQ(d.frames.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      sim::Look shown = look;
      shown.contrast = contrasts[i];
      const sim::Indexed picture = sim::render_indexed(images[i], shown);
      EXPECT_EQ(d.frames[i], picture.index) << "frame " << i;
      if (i > 0 && contrasts[i] == contrasts[i - 1]) {
        sim::Look before = look;
        before.contrast = contrasts[i - 1];
        EXPECT_EQ(d.rects[i], changed_rectangle(sim::render_indexed(images[i - 1], before), picture)) << "frame " << i;
      }
    }
    const int whole = d.width * d.height;
    EXPECT_EQ(d.areas[0], whole);
    EXPECT_EQ(d.areas[6], 1) << "an unchanged frame carries one pixel";
    EXPECT_LT(d.areas[4], whole / 4) << "a frame with one new pixel carries little";
    EXPECT_EQ(d.areas[9], whole) << "new colours: the whole picture";
    EXPECT_EQ(d.areas[10], whole) << "back to the file's colours: the whole picture";
  }
}

// A panel row's dots span several rows of the picture; each is written as the codes of the
// first, together with the glass up to the next one's dots while one follows. Pictures of
// noise of varying height above rows of scattered dots fill the encoder's table at ever other
// places among those rows, so that it is cleared between a row and the glass after it, or has
// room for a row but not for its glass too: each frame still decodes to its picture.
TEST(PanelGif, DotRowsWrittenAgainDecodeWhereverTheTableFillsUp) {
  const LookCase looks[] = {{4, 1, sim::Theme::white}, {5, 2, sim::Theme::blue}, {7, 3, sim::Theme::white}};
  for (const LookCase& c : looks) {
    SCOPED_TRACE(c.name());
    const sim::Look look = c.look();
    std::vector<uint8_t> bytes;
    sim::GifWriter gif(into(bytes), look);
    std::mt19937 rng(static_cast<uint32_t>(c.scale));
    std::vector<sim::PanelImage> images;
    for (int i = 0; i < 48; ++i) {
      sim::PanelImage image;
      const int noisy_rows = i % 24 + 1;
      for (int y = 0; y < noisy_rows; ++y)
        for (int x = 0; x < 128; ++x) image.set(x, y, rng() % 2 != 0);
      for (int y = noisy_rows; y < 64; ++y)
        for (int dots = 1 + static_cast<int>(rng() % 6); dots > 0; --dots) image.set(static_cast<int>(rng() % 128), y, true);
      // Opposite corners that differ from the frame before: each frame carries every row.
      image.set(0, 0, i % 2 == 0);
      image.set(127, 63, i % 2 == 0);
      images.push_back(image);
      gif.frame(image, 0xCF, 100000000ull * static_cast<uint64_t>(i));
    }
    gif.finish(100000000ull * images.size(), images.back(), 0xCF);
    const DecodedGif d = decode(bytes);
    ASSERT_EQ(d.frames.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(d.frames[i], sim::render_indexed(images[i], look).index) << "frame " << i;
    }
  }
}

TEST(PanelGif, RunWithoutFramesIsOneFrameOfWhatThePanelShows) {
  std::vector<uint8_t> bytes;
  sim::GifWriter gif(into(bytes), sim::Look{});
  gif.finish(3000000000, sim::PanelImage{}, 0x7F);
  const DecodedGif d = decode(bytes);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.delays, std::vector<int>{300});
  for (uint8_t i : d.frames[0]) ASSERT_EQ(i, sim::kGlass);
}

// The frames of a real run of the device, recorded once for the tests of this program.
struct Recorded {
  std::vector<sim::PanelImage> frames;
  std::vector<uint8_t> contrasts;
  std::vector<uint64_t> at_ns;
  uint64_t end_ns = 0;
};

const Recorded& real_run() {
  static const Recorded recorded = [] {
    Recorded r;
    sim::Simulation simulation(sim::Wiring{});
    simulation.add_frame_listener([&](uint64_t now) {
      r.frames.push_back(simulation.screen());
      r.contrasts.push_back(simulation.panel().contrast());
      r.at_ns.push_back(now);
    });
    platform::RunLimits limits;
    limits.max_cycles = 60;
    simulation.run(limits);
    r.end_ns = r.at_ns.back() + 100000000;
    return r;
  }();
  return recorded;
}

// A real run in every look: each frame decodes to the picture of the panel then, in its
// colours, shown for its time, and carries the rectangle in which it differs from the one
// before.
TEST(PanelGif, RealRunDecodesToThePanelsPicturesInEveryLook) {
  const Recorded& run = real_run();
  ASSERT_GT(run.frames.size(), 40u);
  for (const LookCase& c : kLooks) {
    SCOPED_TRACE(c.name());
    const sim::Look look = c.look();
    std::vector<uint8_t> bytes;
    sim::GifWriter gif(into(bytes), look);
    for (size_t i = 0; i < run.frames.size(); ++i) gif.frame(run.frames[i], run.contrasts[i], run.at_ns[i]);
    gif.finish(run.end_ns, run.frames.back(), run.contrasts.back());
    const DecodedGif d = decode(bytes);
    ASSERT_EQ(d.frames.size(), run.frames.size()) << "frames are more than a hundredth apart";
    const auto centiseconds = [&](uint64_t ns) { return (ns - run.at_ns[0] + 5000000) / 10000000; };
    sim::Indexed before;
    for (size_t i = 0; i < run.frames.size(); ++i) {
      sim::Look shown = look;
      shown.contrast = run.contrasts[i];
      const sim::Indexed picture = sim::render_indexed(run.frames[i], shown);
      ASSERT_EQ(d.frames[i], picture.index) << "frame " << i;
      const uint64_t next = i + 1 < run.frames.size() ? run.at_ns[i + 1] : run.end_ns;
      EXPECT_EQ(static_cast<uint64_t>(d.delays[i]), centiseconds(next) - centiseconds(run.at_ns[i])) << "frame " << i;
      for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(d.colours[i][static_cast<size_t>(e)].Red, picture.palette[static_cast<size_t>(e)][0]);
        EXPECT_EQ(d.colours[i][static_cast<size_t>(e)].Blue, picture.palette[static_cast<size_t>(e)][2]);
      }
      if (i > 0 && picture.palette == before.palette) {
        EXPECT_EQ(d.rects[i], changed_rectangle(before, picture)) << "frame " << i;
      }
      before = picture;
    }
    EXPECT_TRUE(d.loops);
  }
}

}  // namespace
