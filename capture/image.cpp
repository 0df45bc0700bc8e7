// PBM and PNG pictures of the panel.
#include "capture/image.h"

#include <png.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "sim/error.h"
#include "sim/input_file.h"
#include "sim/text.h"

namespace sim {

// Converts a one-bit panel picture to PBM, palette indices, RGB and PNG, and reads PBM and PNG
// back. Rendering goes through paint(), which places dots by layout_of() and stores palette
// indices; to_rgb() looks those up and encode_png() packs the result. read_png_panel() undoes that
// by the same geometry, a border of two dots and one square per panel pixel, and by comparing with
// glass_colour(). A change to the border, the glass colour or the dimmest brightness therefore has
// to be made on both sides.
bool PanelImage::operator==(const PanelImage& other) const {
  return std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

std::string encode_pbm(const PanelImage& image) {
  std::string out = "P4\n128 64\n";
  for (int y = 0; y < kPanelHeight; ++y) {
    for (int xb = 0; xb < kPanelWidth / 8; ++xb) {
      // PBM packs a row left to right with the leftmost pixel in the top bit, while PanelImage
      // packs columns, so each byte is gathered pixel by pixel. Pixel x = 10 becomes bit 0x20 of
      // the row's second byte.
      uint8_t byte = 0;
      for (int i = 0; i < 8; ++i)
        if (image.lit(xb * 8 + i, y)) byte |= static_cast<uint8_t>(0x80 >> i);
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

namespace {

// Reads the next header token of a PBM, skipping whitespace and comments.
bool next_token(const std::string& data, size_t& pos, std::string& token) {
  for (;;) {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    // More whitespace or another comment may follow this one, hence the outer loop.
    if (pos < data.size() && data[pos] == '#') {
      while (pos < data.size() && data[pos] != '\n') ++pos;
      continue;
    }
    break;
  }
  // pos is left on the whitespace after the token, not past it; parse_pbm() counts on that to find
  // the raster. A '#' inside a token does not end it.
  const size_t start = pos;
  while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
  token = data.substr(start, pos - start);
  return !token.empty();
}

}  // namespace

PanelImage read_pbm(const std::string& path) {
  return parse_pbm(read_input_file(path, path, {kPbmMaxBytes, 0, "a 128 x 64 PBM picture"}), path);
}

PanelImage parse_pbm(const std::string& data, const std::string& path) {
  size_t pos = 0;
  std::string magic, w, h;
  if (!next_token(data, pos, magic) || (magic != "P4" && magic != "P1"))
    throw UsageError(path + ": not a PBM picture (expected P4 or P1)");
  // The sizes are compared as text, so "0128" is refused too.
  if (!next_token(data, pos, w) || !next_token(data, pos, h) || w != "128" || h != "64")
    throw UsageError(path + ": expected a 128 x 64 picture, got " + excerpt(w, 20) + " x " + excerpt(h, 20));
  PanelImage image;
  if (magic == "P4") {
    // Skipping more than one byte would swallow raster bytes that look like whitespace, such as
    // 0x20. If the data end right after the height, pos is now one past the size and the length
    // check throws.
    ++pos;  // the single whitespace byte before the raster
    // 16 bytes a row for 64 rows; bytes after them are ignored.
    if (data.size() < pos + 16 * 64) throw UsageError(path + ": picture data ends early");
    for (int y = 0; y < kPanelHeight; ++y)
      for (int x = 0; x < kPanelWidth; ++x)
        image.set(x, y, static_cast<uint8_t>(data[pos + y * 16 + x / 8]) & (0x80 >> (x % 8)));
  } else {
    // P1 digits need no space between them, so next_token() would not do: each digit is a pixel of
    // its own. Digit 130 goes to x = 2, y = 1.
    for (int i = 0; i < kPanelWidth * kPanelHeight; ++i) {
      while (pos < data.size() && (std::isspace(static_cast<unsigned char>(data[pos])) || data[pos] == '#')) {
        if (data[pos] == '#')
          while (pos < data.size() && data[pos] != '\n') ++pos;
        else
          ++pos;
      }
      if (pos >= data.size() || (data[pos] != '0' && data[pos] != '1'))
        throw UsageError(path + ": picture data ends early or holds something other than 0 and 1");
      // Only a digit that passed the check above is consumed.
      image.set(i % kPanelWidth, i / kPanelWidth, data[pos++] == '1');
    }
  }
  return image;
}

Theme parse_theme(const std::string& name) {
  if (name == "white") return Theme::white;
  if (name == "blue") return Theme::blue;
  if (name == "yellow-blue") return Theme::yellow_blue;
  throw UsageError("--theme '" + name + "': expected white, blue or yellow-blue");
}

void glass_colour(uint8_t rgb[3]) {
  rgb[0] = 10;
  rgb[1] = 12;
  rgb[2] = 16;
}

void lit_colour(const Look& look, int y, uint8_t rgb[3]) {
  static const uint8_t white[3] = {235, 245, 255};
  static const uint8_t blue[3] = {70, 190, 255};
  static const uint8_t yellow[3] = {255, 214, 40};
  const uint8_t* base = white;
  if (look.theme == Theme::blue) base = blue;
  if (look.theme == Theme::yellow_blue) base = y < 16 ? yellow : blue;
  // OLED brightness grows with the contrast register; even 0 still glows faintly.
  const double level = 0.35 + 0.65 * (look.contrast / 255.0);
  uint8_t glass[3];
  glass_colour(glass);
  // The colour is mixed from the glass towards the theme colour, and the 0.5 rounds because the
  // cast cuts off. White's red at contrast 0xCF: level 0.878, 10 + 225 * 0.878 + 0.5 = 207.97, so
  // 207. The level is at most 1, so the result fits a byte.
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(glass[i] + (base[i] - glass[i]) * level + 0.5);
}

Layout layout_of(const Look& look) {
  Layout at;
  at.scale = look.scale < 1 ? 1 : look.scale;
  // The gap is held below the scale so that a dot keeps at least one pixel. Scale 4 and gap 1 give
  // dots of 3, a border of 8 and a picture of 528 x 272; scale 1 forces the gap to 0.
  const int gap = look.gap < 0 ? 0 : (look.gap >= at.scale ? at.scale - 1 : look.gap);
  at.dot = at.scale - gap;
  at.border = 2 * at.scale;
  at.width = kPanelWidth * at.scale + 2 * at.border;
  at.height = kPanelHeight * at.scale + 2 * at.border;
  return at;
}

namespace {

// Lays panel pixels out in the module's geometry; `colour(x, y)` gives a pixel's palette index.
template <typename Colour>
Indexed paint(const Look& look, std::vector<std::array<uint8_t, 3>> palette, Colour&& colour) {
  const Layout at = layout_of(look);
  Indexed out;
  out.width = at.width;
  out.height = at.height;
  // Everything starts as glass, so the border, the gaps and the unlit pixels need no drawing.
  out.index.assign(static_cast<size_t>(out.width) * out.height, kGlass);
  out.palette = std::move(palette);
  for (int y = 0; y < kPanelHeight; ++y) {
    for (int x = 0; x < kPanelWidth; ++x) {
      const uint8_t c = colour(x, y);
      if (c == kGlass) continue;
      // Only the top left dot x dot pixels of the square are filled. At scale 4 and gap 1, panel
      // pixel (1, 0) covers columns 12 to 14 of rows 8 to 10.
      for (int dy = 0; dy < at.dot; ++dy) {
        uint8_t* row =
            &out.index[static_cast<size_t>(at.border + y * at.scale + dy) * out.width + at.border + x * at.scale];
        std::memset(row, c, static_cast<size_t>(at.dot));
      }
    }
  }
  return out;
}

std::array<uint8_t, 3> colour_of(const uint8_t rgb[3]) { return {rgb[0], rgb[1], rgb[2]}; }

}  // namespace

PanelPalette panel_palette(const Look& look) {
  uint8_t glass[3], top[3], rest[3];
  glass_colour(glass);
  // Row 0 and the last row stand for the two colour areas; in a theme of one colour both entries
  // are equal. The order must match kGlass, kLitTop and kLit, which index this palette.
  lit_colour(look, 0, top);
  lit_colour(look, kPanelHeight - 1, rest);
  return {colour_of(glass), colour_of(top), colour_of(rest), colour_of(glass)};
}

Indexed render_indexed(const PanelImage& image, const Look& look) {
  const PanelPalette palette = panel_palette(look);
  return paint(look, {palette.begin(), palette.end()}, [&](int x, int y) {
    return uint8_t(image.lit(x, y) ? (y < 16 ? kLitTop : kLit) : kGlass);
  });
}

Rgb to_rgb(const Indexed& picture) {
  Rgb out;
  out.width = picture.width;
  out.height = picture.height;
  out.pixels.resize(picture.index.size() * 3);
  // Each index must lie within the palette; render_indexed() uses 0 to 2 and render_difference() 0
  // to 3, of four entries.
  for (size_t i = 0; i < picture.index.size(); ++i) std::memcpy(&out.pixels[i * 3], picture.palette[picture.index[i]].data(), 3);
  return out;
}

Rgb render(const PanelImage& image, const Look& look) { return to_rgb(render_indexed(image, look)); }

Rgb render_difference(const PanelImage& image, const PanelImage& reference, const Look& look) {
  // These are positions in the palette handed to paint() below, so the two must be changed
  // together. Of the look, only scale and gap matter here.
  constexpr uint8_t both = 1, only_image = 2, only_reference = 3;
  uint8_t glass[3];
  glass_colour(glass);
  const Indexed picture =
      paint(look, {colour_of(glass), {150, 150, 150}, {255, 60, 60}, {60, 230, 230}}, [&](int x, int y) -> uint8_t {
        const bool a = image.lit(x, y), b = reference.lit(x, y);
        return a && b ? both : a ? only_image : b ? only_reference : uint8_t{kGlass};
      });
  return to_rgb(picture);
}

int differing_pixels(const PanelImage& a, const PanelImage& b) {
  int n = 0;
  // XOR leaves a 1 for each pixel that differs, so the bit order within a byte does not matter.
  for (size_t i = 0; i < kPanelBytes; ++i) n += __builtin_popcount(static_cast<unsigned>(a.bytes[i] ^ b.bytes[i]));
  return n;
}

namespace {
// libpng hands over the file in pieces; the io pointer is the vector given to png_set_write_fn().
void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Nothing is buffered, but a null flush function would make libpng use its own, which takes the io
// pointer for a stdio file.
void flush_png(png_structp) {}
}  // namespace

std::vector<uint8_t> encode_png(const Rgb& rgb) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    throw UsageError("PNG: out of memory");
  }
  // libpng reports an error by jumping back here. `out` is made before this point, so the throw
  // destroys it normally.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw UsageError("PNG: encoding failed");
  }
  png_set_write_fn(png, &out, append_png, flush_png);
  png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.width), static_cast<png_uint_32>(rgb.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < rgb.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&rgb.pixels[static_cast<size_t>(y) * rgb.width * 3]));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

PanelImage read_png_panel(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw UsageError(path + ": cannot read: " + std::strerror(errno));
  struct stat st;
  // On Linux fopen() opens a directory for reading and only the reads fail, which would end as a
  // misleading "not a readable PNG".
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    throw UsageError(path + ": cannot read: " + std::strerror(EISDIR));
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    throw UsageError(path + ": out of memory");
  }
  // Everything that lives across a libpng error is made before setjmp.
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  png_uint_32 width = 0, height = 0;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    throw UsageError(path + ": not a readable PNG picture");
  }
  png_init_io(png, file);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  // The module look: a border of two dots around 128 x 64 dots of `scale` pixels each.
  const png_uint_32 scale = width / (kPanelWidth + 4);
  // The division drops any remainder, so the sizes are multiplied back: a width of 530 gives scale
  // 4, but 4 * 132 is 528 and it is refused. The cap of 64 bounds the pixel buffer before it is
  // allocated, at 8448 x 4352.
  const bool fits = scale >= 1 && scale <= 64 && width == scale * (kPanelWidth + 4) && height == scale * (kPanelHeight + 4);
  // A picture of the wrong size is not decoded, and its error waits until libpng's structures and
  // the file are released.
  if (fits) {
    // Whatever the file's format, read it as 8-bit RGB.
    png_set_expand(png);
    // With the expansion before it, these steps leave exactly three bytes a pixel, which is the
    // row size allocated below.
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    pixels.resize(static_cast<size_t>(width) * height * 3);
    rows.resize(height);
    // The pointers are taken after the resize, which may move the pixels.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = &pixels[static_cast<size_t>(y) * width * 3];
    png_read_image(png, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  if (!fits)
    throw UsageError(path + ": expected a picture of the panel as this program writes it (132 x 68 times a scale), got " +
                     std::to_string(width) + " x " + std::to_string(height));
  // A dot is lit when the first pixel of its square is not the colour of the glass.
  uint8_t glass[3];
  glass_colour(glass);
  PanelImage image;
  const size_t border = 2 * scale;
  for (int y = 0; y < kPanelHeight; ++y)
    for (int x = 0; x < kPanelWidth; ++x) {
      const uint8_t* p = &pixels[((border + y * scale) * width + border + x * scale) * 3];
      // The top left pixel belongs to the dot at any gap. Even at contrast 0 the lit colour
      // nearest the glass, yellow, is 165 away in this sum, so 24 leaves room for small colour
      // shifts.
      image.set(x, y, std::abs(p[0] - glass[0]) + std::abs(p[1] - glass[1]) + std::abs(p[2] - glass[2]) > 24);
    }
  return image;
}

}  // namespace sim
