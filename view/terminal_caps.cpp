// Reading a terminal's capabilities from terminfo (ncurses' libtinfo), without curses itself:
// the view keeps drawing with its own escapes, and asks terminfo only what the terminal can do.
#include "view/terminal_caps.h"

#include <cstdlib>
#include <cstring>

// term.h defines macros with everyday names (columns, lines): nothing else of ours follows it.
#include <term.h>

namespace sim {

namespace {

bool present(const char* capability) {
  char* value = tigetstr(capability);
  return value != nullptr && value != reinterpret_cast<char*>(-1);
}

// The xterm 256-colour palette's cube: six levels a channel.
int cube_level(unsigned char value) {
  static const int kLevels[6] = {0, 95, 135, 175, 215, 255};
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(kLevels[i] - value) < std::abs(kLevels[best] - value)) best = i;
  return best;
}

}  // namespace

TerminalCaps terminal_caps(int fd, const char* term, const char* no_color, const char* colorterm) {
  TerminalCaps caps;
  caps.term = term ? term : "";
  const bool rgb_said = colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
  int error = 0;
  if (term && *term && setupterm(const_cast<char*>(term), fd, &error) == 0) {
    caps.redraws = (present("cup") || present("home")) && (present("clear") || present("ed"));
    const int colours = tigetnum(const_cast<char*>("colors"));
    if (rgb_said || tigetflag(const_cast<char*>("RGB")) > 0 || colours >= (1 << 24))
      caps.colour = TerminalCaps::Colour::rgb;
    else if (colours >= 256)
      caps.colour = TerminalCaps::Colour::palette256;
    else if (colours >= 8)
      caps.colour = TerminalCaps::Colour::basic8;
    del_curterm(cur_term);
    cur_term = nullptr;
  } else {
    caps.redraws = !term || std::strcmp(term, "dumb") != 0;
    if (rgb_said) caps.colour = TerminalCaps::Colour::rgb;
  }
  // NO_COLOR: any value but the empty one turns colour off; nor does a terminal that cannot
  // even move its cursor get colour escapes.
  if ((no_color && *no_color) || !caps.redraws) caps.colour = TerminalCaps::Colour::none;
  return caps;
}

TerminalCaps terminal_caps(int fd) {
  return terminal_caps(fd, std::getenv("TERM"), std::getenv("NO_COLOR"), std::getenv("COLORTERM"));
}

std::string colour_escape(TerminalCaps::Colour depth, int layer, const unsigned char rgb[3]) {
  if (depth == TerminalCaps::Colour::none) return "";
  if (depth == TerminalCaps::Colour::basic8) {
    // The eight colours of ANSI terminals: a channel is on or off.
    const int index = (rgb[0] > 127 ? 1 : 0) | (rgb[1] > 127 ? 2 : 0) | (rgb[2] > 127 ? 4 : 0);
    return "\x1b[" + std::to_string((layer == 0 ? 30 : 40) + index) + "m";
  }
  std::string out = "\x1b[";
  out += layer == 0 ? "38;" : "48;";
  if (depth == TerminalCaps::Colour::rgb) {
    out += "2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" + std::to_string(rgb[2]);
  } else {
    out += "5;" + std::to_string(16 + 36 * cube_level(rgb[0]) + 6 * cube_level(rgb[1]) + cube_level(rgb[2]));
  }
  return out + "m";
}

}  // namespace sim
