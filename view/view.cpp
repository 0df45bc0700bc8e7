// The live terminal view.
#include "view/view.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "sim/error.h"
#include "sim/exit_cleanup.h"

namespace sim {

// Cuts serial bytes into lines, lays the panel, status and serial lines out as text, and shows
// that text in place on a terminal. render_view moves no cursor and knows only the size and colour
// depth it is given; TerminalView owns the cursor movement, the alternate screen and the input
// settings. A caller puts latest(), columns(), rows() and colour() into a ViewText, renders it and
// passes the result to draw(), which does nothing once restore() has run.
void SerialLines::feed(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      lines_.push_back(std::move(partial_));
      partial_.clear();
      ++completed_;
      if (lines_.size() > keep_) lines_.pop_front();
    } else {
      partial_.push_back(c);
    }
  }
}

std::vector<std::string> SerialLines::latest() const {
  std::vector<std::string> out(lines_.begin(), lines_.end());
  // A trailing CR may be half of a CR LF whose LF has not arrived, so it is hidden here but stays
  // in partial_ for feed() to judge. The unfinished line counts towards keep_: with keep_ 8 and 8
  // complete lines, the oldest is dropped.
  if (!partial_.empty()) out.push_back(partial_.back() == '\r' ? partial_.substr(0, partial_.size() - 1) : partial_);
  while (out.size() > keep_) out.erase(out.begin());
  return out;
}

namespace {

// Decodes one UTF-8 sequence at text[at]; malformed bytes count as one character each.
uint32_t decode(const std::string& text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes. A stray continuation
  // byte gives 0; that, or a sequence cut off by the end of the text, is passed over one byte at a
  // time, so callers always advance.
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > text.size()) {
    length = 1;
    return lead;
  }
  // The mask keeps the lead byte's own bits: for E2 94 80, 0xE2 & 0x0F is 2, and the next two
  // bytes add six bits each, giving 0x2500.
  uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      length = 1;
      return lead;
    }
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  length = n;
  return cp;
}

bool wide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Takes values below 0x10000, in at most three bytes. Braille needs no more: 0x2800 + 0xFF becomes
// E2 A3 BF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void append_braille(std::string& out, uint8_t dots) { append_utf8(out, 0x2800u + dots); }

size_t display_width(const std::string& text) {
  size_t width = 0;
  for (size_t at = 0, n = 0; at < text.size(); at += n) width += wide(decode(text, at, n)) ? 2 : 1;
  return width;
}

std::string fit_width(const std::string& text, size_t columns) {
  size_t width = 0, at = 0;
  for (size_t n = 0; at < text.size(); at += n) {
    const size_t w = wide(decode(text, at, n)) ? 2 : 1;
    if (width + w > columns) break;
    width += w;
  }
  return text.substr(0, at);
}

std::string render_view(const ViewText& view) {
  constexpr int kCells = kPanelWidth / 2;
  std::string out;
  if (view.columns < kViewColumns || (view.rows && view.rows < kViewRows)) {
    std::string text = fit_width("terminal too small for the view:", view.columns);
    if (view.rows != 1)
      text += "\n" + fit_width("it needs " + std::to_string(kViewColumns) + " x " + std::to_string(kViewRows) +
                                   ", this one is " + std::to_string(view.columns) + " x " + std::to_string(view.rows),
                               view.columns);
    return text;
  }
  // The size check above keeps this subtraction from wrapping. On 24 rows, kViewRows (19) leaves
  // 5, so of 8 serial lines the 3 oldest are skipped below.
  const size_t serial_rows = view.rows ? view.rows - kViewRows : view.serial.size();
  uint8_t glass[3], top[3], rest[3];
  glass_colour(glass);
  lit_colour(view.look, 0, top);
  lit_colour(view.look, kPanelHeight - 1, rest);
  std::string rule;
  for (int i = 0; i < kCells; ++i) rule += "─";
  out += "┌" + rule + "┐\n";
  for (int row = 0; row < kPanelHeight / 4; ++row) {
    out += "│";
    const bool coloured = view.depth != TerminalCaps::Colour::none;
    if (coloured) {
      out += colour_escape(view.depth, 1, glass);
      out += colour_escape(view.depth, 0, row < 4 ? top : rest);  // rows 0..15 are the top band
    }
    for (int cell = 0; cell < kCells; ++cell) {
      uint8_t dots = 0;
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          if (view.image && view.image->lit(cell * 2 + dx, row * 4 + dy)) dots |= kBrailleDot[dy][dx];
      append_braille(out, dots);
    }
    if (coloured) out += "\x1b[0m";
    out += "│\n";
  }
  out += "└" + rule + "┘\n";
  out += fit_width(view.status, view.columns) + "\n";
  const size_t skip = view.serial.size() > serial_rows ? view.serial.size() - serial_rows : 0;
  for (size_t i = skip; i < view.serial.size(); ++i) out += fit_width(view.serial[i], view.columns) + "\n";
  // A newline after the last line would scroll a terminal that is exactly full and push the top
  // border off.
  if (!out.empty()) out.pop_back();
  return out;
}

struct TerminalView::Saved {
  termios attributes;
};

namespace {
// Back to the normal colours, the cursor shown, the main screen.
constexpr const char* kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";
}  // namespace

TerminalView::TerminalView(const std::string& flag) {
  if (!isatty(STDOUT_FILENO))
    throw UsageError(flag + ": standard output is not a terminal (the view draws with its escape codes); "
                     "--screen and --gif make pictures");
  caps_ = terminal_caps(STDOUT_FILENO);
  if (!caps_.redraws)
    throw UsageError(flag + ": the terminal (TERM=" + caps_.term +
                     ") cannot put its cursor home to redraw in place; run it on one that can");
  // Allocated after the checks, because a constructor that throws runs no destructor and nothing
  // would free it.
  saved_ = new Saved;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_->attributes) == 0) {
    termios quiet = saved_->attributes;
    // Only echo and line buffering are switched off; ISIG stays as it was, so Ctrl-C can still
    // raise its signal.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
    termios_saved_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  // Registered before the alternate screen is entered, so a signal arriving between the two finds
  // the clean-up in place.
  restore_terminal_on_signal(STDOUT_FILENO, kLeave, STDIN_FILENO, termios_saved_ ? &saved_->attributes : nullptr);
  std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H", stdout);
  std::fflush(stdout);
  active_ = true;
}

TerminalView::~TerminalView() {
  restore();
  delete saved_;
}

void TerminalView::draw(const std::string& text) {
  if (!active_) return;
  std::string screen = "\x1b[H";
  // Each line erases its own tail and the last one also everything below it, so a shorter picture
  // leaves no remnants, without a full clear that could flicker.
  for (char c : text) {
    if (c == '\n') screen += "\x1b[K";
    screen.push_back(c);
  }
  screen += "\x1b[K\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
}

void TerminalView::restore() {
  if (!active_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit restore(), does
  // nothing.
  active_ = false;
  std::fputs(kLeave, stdout);
  std::fflush(stdout);
  if (termios_saved_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_->attributes);
  forget_terminal();
}

size_t TerminalView::columns() const {
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

size_t TerminalView::rows() const {
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}

}  // namespace sim
