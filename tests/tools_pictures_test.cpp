// Pictures of the panel in the look of a real module: themes, contrast, the difference
// picture, and the animated GIF with its frame timing.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/gif.h"
#include "capture/image.h"

namespace {

sim::PanelImage checker() {
  sim::PanelImage image;
  for (int y = 0; y < sim::kPanelHeight; ++y)
    for (int x = 0; x < sim::kPanelWidth; ++x) image.set(x, y, (x + y) % 2 == 0);
  return image;
}

// The colour of panel pixel (x, y) in a rendered picture: the middle of its dot.
std::array<uint8_t, 3> dot(const sim::Rgb& rgb, const sim::Look& look, int x, int y) {
  const int border = 2 * look.scale;
  const int px = border + x * look.scale, py = border + y * look.scale;
  const uint8_t* p = &rgb.pixels[(static_cast<size_t>(py) * rgb.width + px) * 3];
  return {p[0], p[1], p[2]};
}

TEST(PanelPicture, PngWrittenInAnyLookReadsBackAsThePanel) {
  sim::PanelImage image;
  for (int i = 0; i < 300; ++i) image.set((i * 37) % 128, (i * 11) % 64, true);
  image.set(0, 0, true);
  image.set(127, 63, true);
  const std::string path = std::string(::testing::TempDir()) + "pictures-readback.png";
  struct Case {
    int scale, gap;
    sim::Theme theme;
    uint8_t contrast;
  } cases[] = {{1, 0, sim::Theme::white, 0xCF}, {4, 1, sim::Theme::yellow_blue, 0x00}, {3, 2, sim::Theme::blue, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    sim::Look look;
    look.scale = c.scale;
    look.gap = c.gap;
    look.theme = c.theme;
    look.contrast = c.contrast;
    const std::vector<uint8_t> png = sim::encode_png(sim::render(image, look));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(png.data(), 1, png.size(), f);
    std::fclose(f);
    EXPECT_EQ(sim::differing_pixels(sim::read_png_panel(path), image), 0);
  }
  // A picture of another size, and a file that is not a PNG, are refused by name.
  sim::Rgb other;
  other.width = 100;
  other.height = 50;
  other.pixels.assign(100 * 50 * 3, 0);
  const std::vector<uint8_t> png = sim::encode_png(other);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  EXPECT_THROW(
      {
        try {
          sim::read_png_panel(path);
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()).find("got 100 x 50"), std::string::npos) << e.what();
          throw;
        }
      },
      std::exception);
  f = std::fopen(path.c_str(), "wb");
  std::fputs("P4\n128 64\n", f);
  std::fclose(f);
  EXPECT_THROW(sim::read_png_panel(path), std::exception);
}

TEST(PanelPicture, ThemeColoursRowsAndContrastSetsBrightness) {
  sim::PanelImage image;
  image.set(3, 2, true);    // in the top band
  image.set(3, 40, true);   // below it
  struct Case {
    sim::Theme theme;
    bool top_differs;  // yellow-blue only
  } cases[] = {{sim::Theme::white, false}, {sim::Theme::blue, false}, {sim::Theme::yellow_blue, true}};
  for (const Case& c : cases) {
    sim::Look look;
    look.theme = c.theme;
    const sim::Rgb rgb = sim::render(image, look);
    EXPECT_EQ(rgb.width, 128 * 4 + 16);
    EXPECT_EQ(rgb.height, 64 * 4 + 16);
    const auto top = dot(rgb, look, 3, 2), low = dot(rgb, look, 3, 40), dark = dot(rgb, look, 4, 2);
    EXPECT_EQ(top != low, c.top_differs);
    EXPECT_GT(low[0] + low[1] + low[2], 3 * 100) << "lit";
    EXPECT_LT(dark[0] + dark[1] + dark[2], 3 * 30) << "glass";
    if (c.theme == sim::Theme::yellow_blue) {
      EXPECT_GT(top[0], top[2]) << "yellow: more red than blue";
      EXPECT_GT(low[2], low[0]) << "blue below";
    }
  }
  // The gap between dots is glass; a brighter contrast gives a brighter dot.
  sim::Look look;
  const sim::Rgb rgb = sim::render(image, look);
  const uint8_t* gap = &rgb.pixels[(static_cast<size_t>(8 + 2 * 4 + 3) * rgb.width + 8 + 3 * 4 + 3) * 3];
  EXPECT_LT(gap[0], 30);
  look.contrast = 0x10;
  const auto dim = dot(sim::render(image, look), look, 3, 40);
  look.contrast = 0xFF;
  const auto bright = dot(sim::render(image, look), look, 3, 40);
  EXPECT_LT(dim[0] + dim[1] + dim[2], bright[0] + bright[1] + bright[2]);
}

TEST(PanelPicture, DifferencePictureMarksEachKindOfPixel) {
  sim::PanelImage shown, reference;
  shown.set(0, 0, true), reference.set(0, 0, true);  // both
  shown.set(1, 0, true);                             // only shown
  reference.set(2, 0, true);                         // only in the reference
  EXPECT_EQ(sim::differing_pixels(shown, reference), 2);
  EXPECT_EQ(sim::differing_pixels(checker(), checker()), 0);
  sim::Look look;
  const sim::Rgb rgb = sim::render_difference(shown, reference, look);
  const auto both = dot(rgb, look, 0, 0), extra = dot(rgb, look, 1, 0), missing = dot(rgb, look, 2, 0),
             none = dot(rgb, look, 3, 0);
  EXPECT_EQ(both[0], both[2]) << "grey";
  EXPECT_GT(extra[0], 200);
  EXPECT_LT(extra[2], 100) << "red";
  EXPECT_LT(missing[0], 100);
  EXPECT_GT(missing[2], 200) << "cyan";
  EXPECT_LT(none[0] + none[1] + none[2], 90);
}

struct DecodedGif {
  int width = 0, height = 0;
  std::vector<int> delays;
  bool loops = false;
  std::vector<std::vector<uint8_t>> frames;  // indices, whole pictures
  std::vector<int> areas;                    // pixels each frame's rectangle carries
  std::vector<std::vector<GifColorType>> colours;
};

DecodedGif decode(const std::vector<uint8_t>& bytes) {
  struct Reader {
    const std::vector<uint8_t>* data;
    size_t at = 0;
  } reader{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, [](GifFileType* g, GifByteType* out, int n) {
    auto* r = static_cast<Reader*>(g->UserData);
    const int take = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), r->data->size() - r->at));
    std::memcpy(out, r->data->data() + r->at, static_cast<size_t>(take));
    r->at += static_cast<size_t>(take);
    return take;
  }, &error);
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

TEST(PanelGif, OneLoopingFramePerTransferTimedByVirtualTimeWithoutDrift) {
  std::vector<uint8_t> bytes;
  sim::Look look;
  look.scale = 2;
  look.theme = sim::Theme::yellow_blue;
  sim::GifWriter gif([&](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }, look);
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
  for (int scale : {1, 4}) {
    SCOPED_TRACE(scale);
    sim::Look look;
    look.scale = scale;
    look.gap = scale > 1 ? 1 : 0;
    std::vector<uint8_t> bytes;
    sim::GifWriter gif([&](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }, look);
    std::mt19937 rng(static_cast<uint32_t>(scale));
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
      EXPECT_EQ(d.frames[i], sim::render_indexed(images[i], shown).index) << "frame " << i;
    }
    const int whole = d.width * d.height;
    EXPECT_EQ(d.areas[0], whole);
    EXPECT_EQ(d.areas[6], 1) << "an unchanged frame carries one pixel";
    EXPECT_LT(d.areas[4], whole / 4) << "a frame with one new pixel carries little";
    EXPECT_EQ(d.areas[9], whole) << "new colours: the whole picture";
    EXPECT_EQ(d.areas[10], whole) << "back to the file's colours: the whole picture";
  }
}

TEST(PanelGif, RunWithoutFramesIsOneFrameOfWhatThePanelShows) {
  std::vector<uint8_t> bytes;
  sim::GifWriter gif([&](const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }, sim::Look{});
  gif.finish(3000000000, sim::PanelImage{}, 0x7F);
  const DecodedGif d = decode(bytes);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.delays, std::vector<int>{300});
  for (uint8_t i : d.frames[0]) ASSERT_EQ(i, sim::kGlass);
}

}  // namespace
