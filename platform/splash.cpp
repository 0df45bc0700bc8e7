// The splash picture, drawn below one text row per pixel row ('#' lit, ' ' dark) and packed
// into bytes by the compiler. kSplash is a constant table in read-only memory.
#include "platform/splash.h"

namespace platform {
namespace {

// Rounds up so that a partly filled last byte still gets its place: 82 pixels give (82 + 7) / 8 =
// 11 bytes, or 88 bits. The six bits left over at the end of each row stay 0.
constexpr int kRowBytes = (kSplashWidth + 7) / 8;

// Each string is one pixel row, top first. A row too many does not compile; a row too few leaves a
// null pointer at the end, which the check below cannot read in a constant expression, so the
// build stops there as well.
constexpr const char* kPicture[kSplashHeight] = {
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                                   ############                                   ",
    "                              ######################                              ",
    "                           #########    ##    #########                           ",
    "                         ######         ##         ######                         ",
    "                       ##### ##         ##         ## #####                       ",
    "                     #####   ##         ##         ##   #####                     ",
    "                    ####      ##        ##        ##      ####                    ",
    "                  ####        #         ##         #        ####                  ",
    "                 ####                   ##                   ####                 ",
    "                #####                                        #####                ",
    "               ###  #                                        #  ###               ",
    "              ###                                           #    ###              ",
    "             ###        #######                             ##    ###             ",
    "            ###        #######                             ##      ###            ",
    "           ###         #######                            ###       ###           ",
    "          ###         #######                            ###         ###          ",
    "          ###         #######                            ##          ###          ",
    "         #####       #######                            ##          #####         ",
    "        ###  ###     #######                           ###        ###  ###        ",
    "        ##    #     #######                           ###          #    ##        ",
    "       ###          ##########                       ###                ###       ",
    "       ##          ##########                        ##                  ##       ",
    "      ###          #########                        ##                   ###      ",
    "      ##              #####                        ###                    ##      ",
    "     ###              ####                        ###                     ###     ",
    "     ##               ###                        ###                       ##     ",
    "     ###             ###                         ##                       ###     ",
    "    #####            ##                         ##                       #####    ",
    "    ##              ##                         ###                          ##    ",
    "    ##              #                         ###                           ##    ",
    "    ##                                        ##                            ##    ",
    "    ##                                       ##                             ##    ",
    "   ###                                      ###                             ###   ",
    "   ##                                      ###                               ##   ",
    "   ##                                 #######                                ##   ",
    "   ##                                ########                                ##   ",
    "   ##                               ##########                               ##   ",
    "   ##                               ##########                               ##   ",
    "   ##                              ############                              ##   ",
    " ################################################################################ ",
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                                                                                  ",
    "                            ###                                                   ",
    "                             ##    ##                                             ",
    "                             ##    ##                                             ",
    "                             ##    ##                                             ",
    "        ##    ##    ####     ##   ######   ########      ####    ######           ",
    "        ##    ##   ######    ##   ######   #########    ######   #######          ",
    "        ##    ##  ##    ##   ##    ##      ##  ##  ##  ##    ##  ##    ##         ",
    "         ##  ##   ##    ##   ##    ##      ##  ##  ##  ##    ##  ##    ##         ",
    "         ##  ##   ##    ##   ##    ##      ##  ##  ##  ##    ##  ##    ##         ",
    "          ####    ##    ##   ##    ##      ##  ##  ##  ##    ##  ##    ##         ",
    "          ####     ######    ###   ##  ##  ##  ##  ##   ######   ##    ##         ",
    "           ##       ####      ##    ####   ##  ##  ##    ####    ##    ##         ",
    "                                                                                  ",
    "                                                                                  ",
};

// Guards against slips in the drawing that packing would otherwise accept silently. It runs only
// inside the static_assert, so it costs the firmware nothing.
constexpr bool picture_is_well_formed() {
  for (const char* row : kPicture) {
    // Declared outside the inner loop because its final value is the length of the row, compared
    // with the width afterwards.
    int x = 0;
    for (; row[x] != '\0'; ++x) {
      // pack_picture() tests for '#' alone, so a stray letter or tab would simply turn into a dark
      // pixel without this test.
      if (row[x] != '#' && row[x] != ' ') return false;
    }
    // Catches both directions: a longer row would lose its right edge in packing, and a row one
    // cell short would have its terminating zero taken for a dark pixel.
    if (x != kSplashWidth) return false;
  }
  return true;
}
// The message spells out the width while the test uses kSplashWidth, so a new width needs the text
// changed too.
static_assert(picture_is_well_formed(), "a splash row is not 82 cells of '#' and ' '");

// The array is wrapped in a struct because a function cannot return a bare array. Rows run from
// top to bottom, the bytes in a row from left to right.
struct Bitmap {
  uint8_t rows[kSplashHeight][kRowBytes];
};

// Packs row by row with the leftmost pixel in the top bit of its byte. This differs from the font
// table, whose bytes are columns with the top pixel in bit 0, so the two cannot share drawing code
// unchanged.
constexpr Bitmap pack_picture() {
  // The braces zero every byte. The loop only ever sets bits, so dark pixels and the unused end of
  // each row depend on this.
  Bitmap bitmap{};
  for (int y = 0; y < kSplashHeight; ++y) {
    for (int x = 0; x < kSplashWidth; ++x) {
      if (kPicture[y][x] == '#') {
        // x / 8 picks the byte and x % 8 the bit, counted from the top. In the full-width ground
        // line, x = 0 is dark and x = 1..80 are lit: byte 0 becomes 0x7F, bytes 1 to 9 become
        // 0xFF, and x = 80 sets 0x80 in byte 10.
        bitmap.rows[y][x / 8] = static_cast<uint8_t>(bitmap.rows[y][x / 8] | (0x80u >> (x % 8)));
      }
    }
  }
  return bitmap;
}

// Being constexpr, this forces the packing to happen during compilation; the macros below then
// read single bytes from it as constants.
constexpr Bitmap kPacked = pack_picture();

}  // namespace

// With a wider picture needing twelve bytes, the macro would leave the last byte of each row at
// zero without any error; this stops the build instead. Change the macro together with the width.
static_assert(kRowBytes == 11, "the row initialiser below spells out eleven bytes");

// One array cannot initialise another, so a row has to be copied out byte by byte.
#define VOLTMON_SPLASH_ROW(y)                                                                   \
  {                                                                                             \
    kPacked.rows[y][0], kPacked.rows[y][1], kPacked.rows[y][2], kPacked.rows[y][3],             \
        kPacked.rows[y][4], kPacked.rows[y][5], kPacked.rows[y][6], kPacked.rows[y][7],         \
        kPacked.rows[y][8], kPacked.rows[y][9], kPacked.rows[y][10]                             \
  }
// Expands to eight consecutive rows starting at y, so an argument of 8 yields rows 8 to 15.
#define VOLTMON_SPLASH_ROWS_8(y)                                                                \
  VOLTMON_SPLASH_ROW(y), VOLTMON_SPLASH_ROW(y + 1), VOLTMON_SPLASH_ROW(y + 2),                  \
      VOLTMON_SPLASH_ROW(y + 3), VOLTMON_SPLASH_ROW(y + 4), VOLTMON_SPLASH_ROW(y + 5),          \
      VOLTMON_SPLASH_ROW(y + 6), VOLTMON_SPLASH_ROW(y + 7)

// The eight blocks cover rows 0 to 63, so a change of kSplashHeight needs this list changed too:
// extra rows would be left all dark. Every initialiser is a constant, so the table is ready before
// any constructor runs.
const uint8_t kSplash[kSplashHeight][(kSplashWidth + 7) / 8] = {
    VOLTMON_SPLASH_ROWS_8(0),  VOLTMON_SPLASH_ROWS_8(8),  VOLTMON_SPLASH_ROWS_8(16),
    VOLTMON_SPLASH_ROWS_8(24), VOLTMON_SPLASH_ROWS_8(32), VOLTMON_SPLASH_ROWS_8(40),
    VOLTMON_SPLASH_ROWS_8(48), VOLTMON_SPLASH_ROWS_8(56)};

#undef VOLTMON_SPLASH_ROWS_8
#undef VOLTMON_SPLASH_ROW

}  // namespace platform
