// What the terminal a view draws on can do, as its terminfo entry (TERM) says, and whether the
// user asked for no colour (NO_COLOR): the panel view and the logger's live chart redraw in
// place only where the terminal can put its cursor home, and colour only where it has colours.
#pragma once

#include <string>

namespace sim {

struct TerminalCaps {
  enum class Colour { none, basic8, palette256, rgb };
  std::string term;         // TERM as given ("" when unset), for messages
  bool redraws = true;      // the cursor can go home and the screen be cleared: a view in place
  Colour colour = Colour::none;
};

// The terminal on `fd`, from the environment's TERM, NO_COLOR and COLORTERM. A TERM that
// terminfo does not know is taken for the ANSI terminal every emulator is, without colour unless
// COLORTERM says 24-bit.
TerminalCaps terminal_caps(int fd);
// The same for given values (nullptr: not set), for tests.
TerminalCaps terminal_caps(int fd, const char* term, const char* no_color, const char* colorterm);

// The escape that sets the foreground (layer 0) or background (layer 1) colour nearest `rgb` at
// the terminal's depth; "" without colour.
std::string colour_escape(TerminalCaps::Colour depth, int layer, const unsigned char rgb[3]);

}  // namespace sim
