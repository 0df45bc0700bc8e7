// The display kit's 5 x 8 font and splash picture: every byte readable and told apart on the
// panel, readings clear of row 7, shapes the right way up, a clean splash bitmap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/splash.h"

namespace {

using platform::kFont5x8;

// The glyph for `code` as eight text rows, top first, '#' lit and '.' dark.
std::vector<std::string> Draw(int code) {
  std::vector<std::string> rows(8, std::string(5, '.'));
  for (int col = 0; col < 5; ++col) {
    for (int row = 0; row < 8; ++row) {
      if (kFont5x8[code][col] >> row & 1) rows[row][col] = '#';
    }
  }
  return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

bool SameGlyph(int a, int b) {
  for (int col = 0; col < 5; ++col) {
    if (kFont5x8[a][col] != kFont5x8[b][col]) return false;
  }
  return true;
}

bool Blank(int code) {
  for (int col = 0; col < 5; ++col) {
    if (kFont5x8[code][col] != 0) return false;
  }
  return true;
}

bool Printable(int code) { return code >= 0x20 && code <= 0x7E; }

TEST(Font5x8, EveryByteHasAGlyphOfItsOwnAndOnlySpaceIsBlank) {
  for (int a = 0; a < 256; ++a) {
    EXPECT_EQ(Blank(a), a == 0x20) << "byte 0x" << std::hex << a;
    for (int b = a + 1; b < 256; ++b) {
      EXPECT_FALSE(SameGlyph(a, b)) << "bytes 0x" << std::hex << a << " and 0x" << b
                                    << " look the same:\n" << Joined(Draw(a));
    }
  }
}

TEST(Font5x8, ReadingCharactersKeepOffRowSeven) {
  for (char c : std::string("0123456789V:. ")) {
    for (int col = 0; col < 5; ++col) {
      EXPECT_EQ(kFont5x8[static_cast<uint8_t>(c)][col] & 0x80, 0)
          << "'" << c << "' lights row 7 in column " << col << ":\n"
          << Joined(Draw(static_cast<uint8_t>(c)));
    }
  }
}

// Expected pictures, top row first: these pin the orientation (bit 0 is the top row, column 0
// the left edge) as well as the shapes themselves.
TEST(Font5x8, GlyphsLookLikeTheirCharacters) {
  struct Case {
    int code;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#..", "....."}},
      {'1', {"..#..", ".##..", "#.#..", "..#..", "..#..", "..#..", "#####", "....."}},
      {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},
      {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####", "....."}},
      {'g', {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
      {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."}},
      // A UTF-8 lead byte: E above 4, with the byte-code dots in the corners of row 7.
      {0xE4, {".###.", ".##..", ".###.", ".....", ".#.#.", ".###.", "...#.", "#...#"}},
      // A control byte: 0 above 1.
      {0x01, {".###.", ".#.#.", ".###.", ".....", ".##..", "..#..", ".###.", "#...#"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Joined(Draw(c.code)), Joined(c.rows)) << "byte 0x" << std::hex << c.code;
  }
}

// Bytes outside printable ASCII read as their hex value: the top half (rows 0..2) shows the high
// nibble and the bottom half (rows 4..6) the low nibble, so two bytes share a half exactly when
// they share that nibble.
TEST(Font5x8, ByteCodesShowHighNibbleAboveLowNibble) {
  auto half = [](int code, int first_row) {
    std::vector<std::string> rows = Draw(code);
    return rows[first_row] + rows[first_row + 1] + rows[first_row + 2];
  };
  for (int a = 0; a < 256; ++a) {
    if (Printable(a)) continue;
    for (int b = 0; b < 256; ++b) {
      if (Printable(b) || a == b) continue;
      EXPECT_EQ(half(a, 0) == half(b, 0), (a >> 4) == (b >> 4))
          << "top halves of 0x" << std::hex << a << " and 0x" << b;
      EXPECT_EQ(half(a, 4) == half(b, 4), (a & 0xF) == (b & 0xF))
          << "bottom halves of 0x" << std::hex << a << " and 0x" << b;
    }
  }
}

TEST(Splash, IsAPictureWithDarkPadding) {
  static_assert(platform::kSplashWidth == 82 && platform::kSplashHeight == 64, "splash size");
  constexpr int kRowBytes = (platform::kSplashWidth + 7) / 8;
  int lit = 0;
  int lit_top_half = 0;
  for (int y = 0; y < platform::kSplashHeight; ++y) {
    for (int x = 0; x < kRowBytes * 8; ++x) {
      const bool on = platform::kSplash[y][x / 8] >> (7 - x % 8) & 1;
      if (x >= platform::kSplashWidth) {
        EXPECT_FALSE(on) << "padding bit lit at row " << y << ", column " << x;
      } else if (on) {
        ++lit;
        if (y < platform::kSplashHeight / 2) ++lit_top_half;
      }
    }
  }
  const int pixels = platform::kSplashWidth * platform::kSplashHeight;
  // A drawing, not a blank, a solid block or a single band: between a tenth and a half of the
  // pixels lit, spread over both halves of the picture.
  EXPECT_GT(lit, pixels / 10);
  EXPECT_LT(lit, pixels / 2);
  EXPECT_GT(lit_top_half, lit / 5);
  EXPECT_LT(lit_top_half, lit * 4 / 5);
}

}  // namespace
