// The display kit's 5 x 8 font.
//
// Text is drawn in cells of 5 x 8 pixels (plus a blank column between characters). Every byte
// value has a glyph of its own: the firmware prints UTF-8 labels byte by byte, so lead and
// continuation bytes show up on the panel as small hex codes that can still be told apart.
#pragma once

#include <cstdint>

namespace platform {

// Glyph for byte b: kFont5x8[b][0..4], five column bytes from left to right. Bit 0 of a column
// byte is the glyph's top row, bit 7 its bottom row (row 7).
//
// Printable ASCII (0x20..0x7E): capitals and digits are 7 rows tall (rows 0..6), lowercase
// letters sit on the same baseline (row 6) and only g, j, p, q, y and ',' reach into row 7. The
// digits, 'V', ':', '.' and the blank space never light row 7, so a reading drawn just above an
// underline or a bar stays clear of it.
//
// Every other byte (0x00..0x1F, 0x7F..0xFF) is drawn as its value in hex: the high digit in
// rows 0..2 above the low digit in rows 4..6, both 3 x 3 pixels in columns 1..3, and a dot at
// each end of row 7 that marks the cell as a byte code. A UTF-8 label the font has no letters
// for thus reads as its bytes, e.g. E7 94 B5.
extern const uint8_t kFont5x8[256][5];

}  // namespace platform
