// The display kit's 5 x 8 font, drawn here as pictures and packed into column bytes by the
// compiler. Nothing is computed at run time: kFont5x8 is a constant table in read-only memory.
#include "platform/font.h"

namespace platform {
namespace {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 8;

// ---------------------------------------------------------------------------------------------
// Printable ASCII, 0x20..0x7E, eight characters to a band. Each band is eight text rows (pixel
// rows 0..7, top first); in each row a character takes five cells, '#' lit and '.' dark, and
// characters are two spaces apart. Row 6 is the baseline, row 7 only holds descenders.
// ---------------------------------------------------------------------------------------------
constexpr int kFirstPrintable = 0x20;
constexpr int kLastPrintable = 0x7E;
constexpr int kGlyphsPerBand = 8;
constexpr int kBandPitch = kGlyphWidth + 2;  // text columns from one character to the next
constexpr int kBandCount = 12;

struct Band {
  const char* rows[kGlyphHeight];
};

constexpr Band kBands[kBandCount] = {
    //  ' '      !      "      #      $      %      &      '
    {{".....  ..#..  .#.#.  .#.#.  ..#..  ##...  .##..  ..#..",
      ".....  ..#..  .#.#.  .#.#.  .####  ##..#  #..#.  ..#..",
      ".....  ..#..  .....  #####  #.#..  ...#.  #.#..  .....",
      ".....  ..#..  .....  .#.#.  .###.  ..#..  .#...  .....",
      ".....  ..#..  .....  #####  ..#.#  .#...  #.#.#  .....",
      ".....  .....  .....  .#.#.  ####.  #..##  #..#.  .....",
      ".....  ..#..  .....  .#.#.  ..#..  ...##  .##.#  .....",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   (      )      *      +      ,      -      .      /
    {{"...#.  .#...  .....  .....  .....  .....  .....  ....#",
      "..#..  ..#..  ..#..  ..#..  .....  .....  .....  ....#",
      ".#...  ...#.  #.#.#  ..#..  .....  .....  .....  ...#.",
      ".#...  ...#.  .###.  #####  .....  #####  .....  ..#..",
      ".#...  ...#.  #.#.#  ..#..  .....  .....  .....  .#...",
      "..#..  ..#..  ..#..  ..#..  .##..  .....  .##..  #....",
      "...#.  .#...  .....  .....  ..#..  .....  .##..  #....",
      ".....  .....  .....  .....  .#...  .....  .....  ....."}},
    //   0      1      2      3      4      5      6      7
    {{".###.  ..#..  .###.  .###.  ...#.  #####  ..##.  #####",
      "#...#  .##..  #...#  #...#  ..##.  #....  .#...  ....#",
      "#..##  #.#..  ....#  ....#  .#.#.  ####.  #....  ...#.",
      "#.#.#  ..#..  ...#.  ..##.  #..#.  ....#  ####.  ...#.",
      "##..#  ..#..  ..#..  ....#  #####  ....#  #...#  ..#..",
      "#...#  ..#..  .#...  #...#  ...#.  #...#  #...#  ..#..",
      ".###.  #####  #####  .###.  ...#.  .###.  .###.  ..#..",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   8      9      :      ;      <      =      >      ?
    {{".###.  .###.  .....  .....  ...#.  .....  .#...  .###.",
      "#...#  #...#  .##..  .##..  ..#..  .....  ..#..  #...#",
      "#...#  #...#  .##..  .##..  .#...  #####  ...#.  ....#",
      ".###.  .####  .....  .....  #....  .....  ....#  ...#.",
      "#...#  ....#  .##..  .##..  .#...  #####  ...#.  ..#..",
      "#...#  ...#.  .##..  ..#..  ..#..  .....  ..#..  .....",
      ".###.  .##..  .....  .#...  ...#.  .....  .#...  ..#..",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   @      A      B      C      D      E      F      G
    {{".###.  ..#..  ####.  .###.  ###..  #####  #####  .###.",
      "#...#  .#.#.  #...#  #...#  #..#.  #....  #....  #...#",
      "#.###  #...#  #...#  #....  #...#  #....  #....  #....",
      "#.#.#  #...#  ####.  #....  #...#  ####.  ####.  #.###",
      "#.##.  #####  #...#  #....  #...#  #....  #....  #...#",
      "#....  #...#  #...#  #...#  #..#.  #....  #....  #...#",
      ".####  #...#  ####.  .###.  ###..  #####  #....  .####",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   H      I      J      K      L      M      N      O
    {{"#...#  .###.  ..###  #...#  #....  #...#  #...#  .###.",
      "#...#  ..#..  ...#.  #..#.  #....  ##.##  #...#  #...#",
      "#...#  ..#..  ...#.  #.#..  #....  #.#.#  ##..#  #...#",
      "#####  ..#..  ...#.  ##...  #....  #.#.#  #.#.#  #...#",
      "#...#  ..#..  ...#.  #.#..  #....  #...#  #..##  #...#",
      "#...#  ..#..  #..#.  #..#.  #....  #...#  #...#  #...#",
      "#...#  .###.  .##..  #...#  #####  #...#  #...#  .###.",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   P      Q      R      S      T      U      V      W
    {{"####.  .###.  ####.  .####  #####  #...#  #...#  #...#",
      "#...#  #...#  #...#  #....  ..#..  #...#  #...#  #...#",
      "#...#  #...#  #...#  #....  ..#..  #...#  #...#  #...#",
      "####.  #...#  ####.  .###.  ..#..  #...#  #...#  #.#.#",
      "#....  #.#.#  #.#..  ....#  ..#..  #...#  .#.#.  #.#.#",
      "#....  #..#.  #..#.  ....#  ..#..  #...#  .#.#.  #.#.#",
      "#....  .##.#  #...#  ####.  ..#..  .###.  ..#..  .#.#.",
      ".....  .....  .....  .....  .....  .....  .....  ....."}},
    //   X      Y      Z      [      \      ]      ^      _
    {{"#...#  #...#  #####  .###.  #....  .###.  ..#..  .....",
      "#...#  #...#  ....#  .#...  #....  ...#.  .#.#.  .....",
      ".#.#.  .#.#.  ...#.  .#...  .#...  ...#.  #...#  .....",
      "..#..  ..#..  ..#..  .#...  ..#..  ...#.  .....  .....",
      ".#.#.  ..#..  .#...  .#...  ...#.  ...#.  .....  .....",
      "#...#  ..#..  #....  .#...  ....#  ...#.  .....  .....",
      "#...#  ..#..  #####  .###.  ....#  .###.  .....  .....",
      ".....  .....  .....  .....  .....  .....  .....  #####"}},
    //   `      a      b      c      d      e      f      g
    {{".#...  .....  #....  .....  ....#  .....  ..##.  .....",
      "..#..  .....  #....  .....  ....#  .....  .#..#  .....",
      ".....  .###.  ####.  .####  .####  .###.  .#...  .####",
      ".....  ....#  #...#  #....  #...#  #...#  ###..  #...#",
      ".....  .####  #...#  #....  #...#  #####  .#...  #...#",
      ".....  #...#  #...#  #....  #...#  #....  .#...  .####",
      ".....  .####  ####.  .####  .####  .####  .#...  ....#",
      ".....  .....  .....  .....  .....  .....  .....  .###."}},
    //   h      i      j      k      l      m      n      o
    {{"#....  ..#..  ...#.  #....  .##..  .....  .....  .....",
      "#....  .....  .....  #....  ..#..  .....  .....  .....",
      "####.  .##..  ..##.  #..#.  ..#..  ##.#.  ####.  .###.",
      "#...#  ..#..  ...#.  #.#..  ..#..  #.#.#  #...#  #...#",
      "#...#  ..#..  ...#.  ##...  ..#..  #.#.#  #...#  #...#",
      "#...#  ..#..  ...#.  #.#..  ..#..  #.#.#  #...#  #...#",
      "#...#  .###.  #..#.  #..#.  .###.  #.#.#  #...#  .###.",
      ".....  .....  .##..  .....  .....  .....  .....  ....."}},
    //   p      q      r      s      t      u      v      w
    {{".....  .....  .....  .....  .#...  .....  .....  .....",
      ".....  .....  .....  .....  .#...  .....  .....  .....",
      "####.  .####  #.##.  .####  ####.  #...#  #...#  #...#",
      "#...#  #...#  ##..#  #....  .#...  #...#  #...#  #...#",
      "#...#  #...#  #....  .###.  .#...  #...#  #...#  #.#.#",
      "####.  .####  #....  ....#  .#..#  #..##  .#.#.  #.#.#",
      "#....  ....#  #....  ####.  ..##.  .##.#  ..#..  .#.#.",
      "#....  ....#  .....  .....  .....  .....  .....  ....."}},
    //   x      y      z      {      |      }      ~
    {{".....  .....  .....  ...##  ..#..  ##...  .....",
      ".....  .....  .....  ..#..  ..#..  ..#..  .....",
      "#...#  #...#  #####  ..#..  ..#..  ..#..  .#...",
      ".#.#.  #...#  ...#.  .#...  ..#..  ...#.  #.#.#",
      "..#..  #...#  ..#..  ..#..  ..#..  ..#..  ...#.",
      ".#.#.  .####  .#...  ..#..  ..#..  ..#..  .....",
      "#...#  ....#  #####  ...##  ..#..  ##...  .....",
      ".....  .###.  .....  .....  .....  .....  ....."}},
};

constexpr int band_glyphs(int band) {
  return band + 1 < kBandCount ? kGlyphsPerBand
                               : (kLastPrintable - kFirstPrintable + 1) - band * kGlyphsPerBand;
}

constexpr int text_length(const char* s) {
  int n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Every band row holds exactly its characters, five '#'/'.' cells each, two spaces apart.
constexpr bool bands_are_well_formed() {
  for (int band = 0; band < kBandCount; ++band) {
    const int glyphs = band_glyphs(band);
    for (int row = 0; row < kGlyphHeight; ++row) {
      const char* text = kBands[band].rows[row];
      if (text_length(text) != glyphs * kBandPitch - (kBandPitch - kGlyphWidth)) return false;
      for (int x = 0; text[x] != '\0'; ++x) {
        const bool cell = x % kBandPitch < kGlyphWidth;
        if (cell ? (text[x] != '#' && text[x] != '.') : text[x] != ' ') return false;
      }
    }
  }
  return true;
}
static_assert(bands_are_well_formed(), "a band row of the font drawing is malformed");

constexpr uint8_t printable_column(int code, int col) {
  const int index = code - kFirstPrintable;
  const Band& band = kBands[index / kGlyphsPerBand];
  const int x = (index % kGlyphsPerBand) * kBandPitch + col;
  uint8_t bits = 0;
  for (int row = 0; row < kGlyphHeight; ++row) {
    if (band.rows[row][x] == '#') bits = static_cast<uint8_t>(bits | (1u << row));
  }
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Every other byte shows its value as two stacked hex digits. The panel shows UTF-8 labels byte
// by byte (lead bytes such as 0xE4..0xE9, continuation bytes 0x80..0xBF), so each of these
// bytes needs a glyph of its own that a person can read back. The digits are 3 x 3 pixels:
// ---------------------------------------------------------------------------------------------
constexpr int kDigitSize = 3;
constexpr int kDigitPitch = kDigitSize + 2;

//                                 0    1    2    3    4    5    6    7
constexpr const char* kHexDigits[2][kDigitSize] = {
    {"###  ##.  ##.  ###  #.#  .##  #..  ###",
     "#.#  .#.  .#.  .##  ###  .#.  ###  ..#",
     "###  ###  .##  ###  ..#  ##.  ###  ..#"},
    //                             8    9    A    B    C    D    E    F
    {"###  ###  .#.  ##.  ###  ##.  ###  ###",
     "###  ###  ###  ###  #..  #.#  ##.  ##.",
     "###  ..#  #.#  ##.  ###  ##.  ###  #.."}};

constexpr bool hex_digits_are_well_formed() {
  for (const auto& half : kHexDigits) {
    for (const char* text : half) {
      if (text_length(text) != 8 * kDigitPitch - (kDigitPitch - kDigitSize)) return false;
      for (int x = 0; text[x] != '\0'; ++x) {
        const bool cell = x % kDigitPitch < kDigitSize;
        if (cell ? (text[x] != '#' && text[x] != '.') : text[x] != ' ') return false;
      }
    }
  }
  return true;
}
static_assert(hex_digits_are_well_formed(), "a row of the hex digit drawing is malformed");

// Column `col` (0..2) of hex digit `digit`, as bits 0..2 (top row in bit 0).
constexpr uint8_t hex_digit_column(int digit, int col) {
  const char* const* rows = kHexDigits[digit / 8];
  const int x = (digit % 8) * kDigitPitch + col;
  uint8_t bits = 0;
  for (int row = 0; row < kDigitSize; ++row) {
    if (rows[row][x] == '#') bits = static_cast<uint8_t>(bits | (1u << row));
  }
  return bits;
}

// The high digit sits in rows 0..2 and the low digit in rows 4..6 of columns 1..3; a dot at
// each end of row 7 marks the glyph as a byte code rather than a letter.
constexpr int kHighDigitTop = 0;
constexpr int kLowDigitTop = 4;
constexpr uint8_t kCodeMark = 1u << 7;

constexpr uint8_t hex_column(int code, int col) {
  if (col == 0 || col == kGlyphWidth - 1) return kCodeMark;
  return static_cast<uint8_t>((hex_digit_column(code >> 4, col - 1) << kHighDigitTop) |
                              (hex_digit_column(code & 0xF, col - 1) << kLowDigitTop));
}

// ---------------------------------------------------------------------------------------------
// The whole font, packed once at compile time and checked before it is ever shown.
// ---------------------------------------------------------------------------------------------
struct Glyphs {
  uint8_t columns[256][kGlyphWidth];
};

constexpr Glyphs pack_font() {
  Glyphs font{};
  for (int code = 0; code < 256; ++code) {
    const bool printable = code >= kFirstPrintable && code <= kLastPrintable;
    for (int col = 0; col < kGlyphWidth; ++col) {
      font.columns[code][col] = printable ? printable_column(code, col) : hex_column(code, col);
    }
  }
  return font;
}

constexpr Glyphs kPacked = pack_font();

constexpr bool glyph_is_blank(int code) {
  for (uint8_t column : kPacked.columns[code]) {
    if (column != 0) return false;
  }
  return true;
}

constexpr bool glyphs_equal(int a, int b) {
  for (int col = 0; col < kGlyphWidth; ++col) {
    if (kPacked.columns[a][col] != kPacked.columns[b][col]) return false;
  }
  return true;
}

constexpr bool every_byte_has_its_own_glyph() {
  for (int a = 0; a < 256; ++a) {
    if (glyph_is_blank(a) != (a == ' ')) return false;
    for (int b = a + 1; b < 256; ++b) {
      if (glyphs_equal(a, b)) return false;
    }
  }
  return true;
}
static_assert(every_byte_has_its_own_glyph(),
              "two bytes share a glyph, or a byte other than space is blank");

// Readings such as "12.345 V" keep off row 7, so a line drawn right under them never touches.
constexpr bool reading_glyphs_clear_row_seven() {
  const char kReadingChars[] = "0123456789V:. ";
  for (int i = 0; kReadingChars[i] != '\0'; ++i) {
    for (uint8_t column : kPacked.columns[static_cast<uint8_t>(kReadingChars[i])]) {
      if (column & 0x80) return false;
    }
  }
  return true;
}
static_assert(reading_glyphs_clear_row_seven(), "a reading character reaches into row 7");

}  // namespace

#define VOLTMON_GLYPH(b)                                                              \
  {                                                                                   \
    kPacked.columns[b][0], kPacked.columns[b][1], kPacked.columns[b][2],              \
        kPacked.columns[b][3], kPacked.columns[b][4]                                  \
  }
#define VOLTMON_GLYPHS_8(b)                                                           \
  VOLTMON_GLYPH(b), VOLTMON_GLYPH(b + 1), VOLTMON_GLYPH(b + 2), VOLTMON_GLYPH(b + 3), \
      VOLTMON_GLYPH(b + 4), VOLTMON_GLYPH(b + 5), VOLTMON_GLYPH(b + 6), VOLTMON_GLYPH(b + 7)
#define VOLTMON_GLYPHS_64(b)                                                          \
  VOLTMON_GLYPHS_8(b), VOLTMON_GLYPHS_8(b + 8), VOLTMON_GLYPHS_8(b + 16),             \
      VOLTMON_GLYPHS_8(b + 24), VOLTMON_GLYPHS_8(b + 32), VOLTMON_GLYPHS_8(b + 40),   \
      VOLTMON_GLYPHS_8(b + 48), VOLTMON_GLYPHS_8(b + 56)

const uint8_t kFont5x8[256][5] = {VOLTMON_GLYPHS_64(0), VOLTMON_GLYPHS_64(64),
                                  VOLTMON_GLYPHS_64(128), VOLTMON_GLYPHS_64(192)};

#undef VOLTMON_GLYPHS_64
#undef VOLTMON_GLYPHS_8
#undef VOLTMON_GLYPH

}  // namespace platform
