// Safe excerpts of untrusted text.
#include "sim/text.h"

#include <cstdint>
#include <cstdio>

namespace sim {

namespace {

// The length of the valid UTF-8 sequence starting at text[i], or 0 (overlong forms,
// surrogates and code points above U+10FFFF are not valid).
size_t utf8_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  // Leads C0 and C1 could only start overlong forms, and F5 and up only code points past U+10FFFF,
  // so none of them is accepted.
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
  else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls: escaped like C0
  return n;
}

void hex_escape(std::string& out, uint8_t b) {
  // Exactly backslash, x, two digits and the terminating null.
  char buffer[5];
  std::snprintf(buffer, sizeof(buffer), "\\x%02X", b);
  out += buffer;
}

}  // namespace

std::string excerpt(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    size_t n = 1;
    if (b >= 0x80) n = utf8_length(text, i);
    // The limit counts bytes of the input, not of the output, where one byte can become four; a
    // character that would cross it is left out whole.
    if (i + (n ? n : 1) > max_bytes) break;
    if (n == 0) {
      hex_escape(out, b);
      // Only the lead byte is consumed, so the rest is judged afresh: C2 9B comes out as \xC2\x9B.
      n = 1;
    } else if (n > 1) {
      out.append(text.data() + i, n);
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\\') {
      // Doubled, so that a backslash in the text can't be mistaken for the start of an escape.
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      hex_escape(out, b);
    } else {
      out += static_cast<char>(b);
    }
    i += n;
  }
  // Input remains only if the limit stopped the loop; the dots come on top of max_bytes.
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace sim
