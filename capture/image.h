// Pictures of the panel: binary PBM, and PNG in the look of a real OLED module.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr int kPanelWidth = 128;
constexpr int kPanelHeight = 64;
constexpr size_t kPanelBytes = 1024;

// A panel picture in the display kit's layout: pixel (x, y) is bit y % 8 of byte x + 128 * (y / 8).
struct PanelImage {
  uint8_t bytes[kPanelBytes] = {};
  bool lit(int x, int y) const { return bytes[x + kPanelWidth * (y / 8)] & (1u << (y % 8)); }
  void set(int x, int y, bool on) {
    uint8_t& b = bytes[x + kPanelWidth * (y / 8)];
    const uint8_t bit = static_cast<uint8_t>(1u << (y % 8));
    b = on ? (b | bit) : (b & static_cast<uint8_t>(~bit));
  }
  bool operator==(const PanelImage& other) const;
  bool operator!=(const PanelImage& other) const { return !(*this == other); }
};

// P4: 128 x 64, 1 = lit.
std::string encode_pbm(const PanelImage& image);
// Reads a P4 or P1 PBM of 128 x 64, at most kPbmMaxBytes; throws UsageError naming the file
// and the fault (a directory, an unreadable or endless file included).
constexpr size_t kPbmMaxBytes = 64 * 1024;
PanelImage read_pbm(const std::string& path);
// The same from the file's bytes; `name` names it in messages.
PanelImage parse_pbm(const std::string& data, const std::string& name);

enum class Theme { white, blue, yellow_blue };
// Parses white, blue or yellow-blue; throws UsageError otherwise.
Theme parse_theme(const std::string& name);

struct Look {
  int scale = 4;          // screen pixels per panel pixel
  int gap = 1;            // dark screen pixels between panel pixels (less than scale)
  Theme theme = Theme::white;
  uint8_t contrast = 0xCF;  // the panel's contrast register: brightness of lit pixels
};

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB, row-major
};

// A picture as palette indices, as GIF frames and the view need it.
struct Indexed {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> index;  // row-major
  std::vector<std::array<uint8_t, 3>> palette;
};

// Palette entries of a rendered panel picture.
enum : uint8_t { kGlass = 0, kLitTop = 1, kLit = 2 };  // kLitTop: rows 0..15

// Where a look puts the panel's pixels on the screen: a border of glass `border` pixels wide
// around 128 x 64 squares of `scale` pixels; in each square the top left `dot` x `dot` pixels
// light with the panel pixel, the rest (the gap) stays glass.
struct Layout {
  int scale = 1, dot = 1, border = 2;
  int width = 0, height = 0;  // of the whole picture
};
Layout layout_of(const Look& look);

// The colours of a rendered panel picture by palette entry: glass, lit top rows, lit, and a
// spare entry that is glass.
using PanelPalette = std::array<std::array<uint8_t, 3>, 4>;
PanelPalette panel_palette(const Look& look);

// The picture as it looks on a module: dark glass, lit dots with a small gap between them,
// the colour of the theme (yellow-blue lights the top 16 rows yellow), brightness from contrast.
Indexed render_indexed(const PanelImage& image, const Look& look);
Rgb render(const PanelImage& image, const Look& look);
Rgb to_rgb(const Indexed& picture);

// Where a picture differs from a reference, in the same layout: grey where both are lit, red
// where only the picture is lit, cyan where only the reference is lit.
Rgb render_difference(const PanelImage& image, const PanelImage& reference, const Look& look);
int differing_pixels(const PanelImage& a, const PanelImage& b);

// The colour a lit pixel on row y has under a look (used for palettes).
void lit_colour(const Look& look, int y, uint8_t rgb[3]);
void glass_colour(uint8_t rgb[3]);

std::vector<uint8_t> encode_png(const Rgb& rgb);
// Reads back a PNG picture of the panel in the module look written by encode_png(render(...))
// at any scale, gap and theme; throws UsageError naming the file and the fault.
PanelImage read_png_panel(const std::string& path);

}  // namespace sim
