// The live view in a terminal: the panel drawn in braille characters (2 x 4 pixels a
// character, 64 x 16 characters for the whole panel) in the module's colours, with a status
// line and the latest serial lines beneath it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "capture/image.h"
#include "view/terminal_caps.h"

namespace sim {

// The serial stream cut into lines for the view: CR LF or LF ends a line.
class SerialLines {
 public:
  explicit SerialLines(size_t keep) : keep_(keep) {}
  void feed(const uint8_t* data, size_t length);
  // The last complete lines, oldest first, and the line still being received (if any).
  std::vector<std::string> latest() const;
  uint64_t completed() const { return completed_; }

 private:
  size_t keep_;
  std::deque<std::string> lines_;
  std::string partial_;
  uint64_t completed_ = 0;
};

// Braille dots of a 2 x 4 cell, by row and column: the left column bits 0, 1, 2, 6, the right
// column bits 3, 4, 5, 7.
inline constexpr uint8_t kBrailleDot[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
// The braille character with `dots` (U+2800 + dots) in UTF-8.
void append_braille(std::string& out, uint8_t dots);

// How many terminal columns a UTF-8 text takes (East Asian wide characters take two).
size_t display_width(const std::string& text);
// The longest start of a UTF-8 text that fits `columns` terminal columns.
std::string fit_width(const std::string& text, size_t columns);

struct ViewText {
  const PanelImage* image = nullptr;
  Look look;                            // theme and contrast give the colours
  std::string status;                   // the line under the panel
  std::vector<std::string> serial;      // shown beneath, oldest first
  size_t columns = 80;                  // terminal width: longer lines are cut
  size_t rows = 0;                      // terminal height: the oldest serial lines give way;
                                        // 0: no limit
  // Colour escapes for glass and lit dots at the terminal's depth; none: plain text.
  TerminalCaps::Colour depth = TerminalCaps::Colour::rgb;
};

// The least terminal the view fits: the framed panel and the status line.
constexpr size_t kViewColumns = kPanelWidth / 2 + 2;
constexpr size_t kViewRows = kPanelHeight / 4 + 3;

// One picture of the view as lines of text joined by '\n' (no cursor movement), at most
// `rows` lines. A terminal smaller than the view gets a line saying so instead.
std::string render_view(const ViewText& view);

// The terminal while the view runs: the alternate screen (the user's scrollback stays as it
// was), cursor hidden, typing not echoed, redrawn in place. Everything is put back by
// restore(), the destructor, or a signal that ends the process.
class TerminalView {
 public:
  // Throws UsageError, naming `flag`, if standard output is not a terminal or one that cannot
  // redraw in place (TERM=dumb).
  explicit TerminalView(const std::string& flag = "--view");
  ~TerminalView();
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  void draw(const std::string& text);
  void restore();
  size_t columns() const;
  size_t rows() const;
  // Its colours as terminfo and NO_COLOR allow.
  TerminalCaps::Colour colour() const { return caps_.colour; }

 private:
  TerminalCaps caps_;
  bool active_ = false;
  bool termios_saved_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace sim
