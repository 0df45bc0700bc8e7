// Pictures of the panel in the look of a real module: themes, contrast and the difference
// picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/image.h"

namespace {

// Lights the pixels whose x + y is even: (0, 0) is lit, (1, 0) is dark.
sim::PanelImage checker() {
  sim::PanelImage image;
  for (int y = 0; y < sim::kPanelHeight; ++y)
    for (int x = 0; x < sim::kPanelWidth; ++x) image.set(x, y, (x + y) % 2 == 0);
  return image;
}

// The colour of panel pixel (x, y) in a rendered picture: the middle of its dot.
std::array<uint8_t, 3> dot(const sim::Rgb& rgb, const sim::Look& look, int x, int y) {
  // The border is two dots wide on each side. At scale 4, x = 3 gives column 8 + 12 = 20, the
  // first of that dot's four columns, so the sample stays off the gap at the far edge.
  const int border = 2 * look.scale;
  const int px = border + x * look.scale, py = border + y * look.scale;
  // Pixels lie row by row, three bytes each, in the order red, green, blue.
  const uint8_t* p = &rgb.pixels[(static_cast<size_t>(py) * rgb.width + px) * 3];
  return {p[0], p[1], p[2]};
}

TEST(PanelPicture, PngWrittenInAnyLookReadsBackAsThePanel) {
  sim::PanelImage image;
  // Both factors are odd, so the pattern repeats after 128 steps: one pixel in each column, two in
  // each row. Column 127 gets row 17, so the far corner has to be set separately.
  for (int i = 0; i < 300; ++i) image.set((i * 37) % 128, (i * 11) % 64, true);
  image.set(0, 0, true);
  image.set(127, 63, true);
  const std::string path = std::string(::testing::TempDir()) + "pictures-readback.png";
  struct Case {
    int scale, gap;
    sim::Theme theme;
    // The cases include both ends of the contrast range: at 0x00 a lit dot must still be told from
    // the glass.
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
    // The reader gets the path alone, not the look, so it has to work out scale and colours from
    // the picture.
    EXPECT_EQ(sim::differing_pixels(sim::read_png_panel(path), image), 0);
  }
  // A picture of another size, and a file that is not a PNG, are refused by name.
  sim::Rgb other;
  // No rendering has this size: even at scale 1 the picture is 132 x 68, border included.
  other.width = 100;
  other.height = 50;
  other.pixels.assign(100 * 50 * 3, 0);
  const std::vector<uint8_t> png = sim::encode_png(other);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // exception.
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
  // Opening with "wb" empties the file, so nothing of the PNG remains behind the new header.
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
    // The default look has scale 4, with a border of 8 on each side: 528 x 272.
    EXPECT_EQ(rgb.width, 128 * 4 + 16);
    EXPECT_EQ(rgb.height, 64 * 4 + 16);
    // Pixel (4, 2) is off but right beside the lit (3, 2), so light spilling into a neighbour
    // would show.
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
  // Row 8 + 2 * 4 + 3 = 19 and column 8 + 3 * 4 + 3 = 23 are the last of the 4 x 4 cell of the lit
  // pixel (3, 2), where the gap lies.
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
  // Pixels (1, 0) and (2, 0) differ; the one lit in both and those dark in both do not count.
  EXPECT_EQ(sim::differing_pixels(shown, reference), 2);
  EXPECT_EQ(sim::differing_pixels(checker(), checker()), 0);
  sim::Look look;
  const sim::Rgb rgb = sim::render_difference(shown, reference, look);
  // The four samples cover the combinations of lit and dark in the two images; (3, 0) is dark in
  // both.
  const auto both = dot(rgb, look, 0, 0), extra = dot(rgb, look, 1, 0), missing = dot(rgb, look, 2, 0),
             none = dot(rgb, look, 3, 0);
  EXPECT_EQ(both[0], both[2]) << "grey";
  EXPECT_GT(extra[0], 200);
  EXPECT_LT(extra[2], 100) << "red";
  EXPECT_LT(missing[0], 100);
  EXPECT_GT(missing[2], 200) << "cyan";
  EXPECT_LT(none[0] + none[1] + none[2], 90);
}

}  // namespace
