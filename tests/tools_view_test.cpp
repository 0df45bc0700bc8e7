// The terminal view as text: braille cells for the panel, the theme's colours, the serial
// lines beneath cut to the terminal's size; and the view on a real pseudo-terminal, which it
// must leave as it found it however the program ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/subprocess.h"
#include "view/terminal_caps.h"
#include "view/view.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The code point of the braille cell at `cell` of a panel row line "│...│" (all 3-byte UTF-8).
uint32_t cell_at(const std::string& line, int cell) {
  const size_t at = 3 + 3 * static_cast<size_t>(cell);
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(line[at + i])); };
  return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
}

TEST(TerminalViewText, BrailleCellsCarryTheirTwoByFourPixels) {
  sim::PanelImage image;
  // Cell (0, 0): left column rows 0 and 3, right column row 1.
  image.set(0, 0, true), image.set(0, 3, true), image.set(1, 1, true);
  // Cell (63, 15), the bottom right: everything lit.
  for (int y = 60; y < 64; ++y) image.set(126, y, true), image.set(127, y, true);
  // Cell (10, 5): right column row 2 only.
  image.set(21, 22, true);
  sim::ViewText view;
  view.image = &image;
  view.depth = sim::TerminalCaps::Colour::none;
  view.status = " status";
  view.serial = {"first line", "second line"};
  const std::vector<std::string> l = lines_of(sim::render_view(view));
  ASSERT_EQ(l.size(), 1 + 16 + 1 + 1 + 2u);
  EXPECT_EQ(l[0].substr(0, 3), "┌");
  EXPECT_EQ(cell_at(l[1], 0), 0x2800u + 0x01 + 0x40 + 0x10);
  EXPECT_EQ(cell_at(l[1], 1), 0x2800u);
  EXPECT_EQ(cell_at(l[16], 63), 0x28FFu);
  EXPECT_EQ(cell_at(l[6], 10), 0x2800u + 0x20);
  EXPECT_EQ(l[17].substr(0, 3), "└");
  EXPECT_EQ(l[18], " status");
  EXPECT_EQ(l[19], "first line");
  EXPECT_EQ(l[20], "second line");
}

TEST(TerminalViewText, ColoursFollowTheThemeBands) {
  sim::PanelImage image;
  sim::ViewText view;
  view.image = &image;
  view.look.theme = sim::Theme::yellow_blue;
  const std::vector<std::string> l = lines_of(sim::render_view(view));
  uint8_t yellow[3], blue[3];
  sim::lit_colour(view.look, 0, yellow);
  sim::lit_colour(view.look, 63, blue);
  const auto fg = [](const uint8_t c[3]) {
    return "\x1b[38;2;" + std::to_string(c[0]) + ";" + std::to_string(c[1]) + ";" + std::to_string(c[2]) + "m";
  };
  for (int row = 1; row <= 16; ++row) {
    EXPECT_NE(l[row].find(fg(row <= 4 ? yellow : blue)), std::string::npos) << "row " << row;
    EXPECT_NE(l[row].find("\x1b[0m"), std::string::npos) << "colours end with the row";
  }
}

TEST(TerminalViewText, SerialLinesAreCutToTheTerminalWidthCountingWideCharacters) {
  struct Case {
    std::string text;
    size_t columns;
    std::string fits;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"原始ADC值: 826", 6, "原始AD"},
      {"原始ADC值: 826", 5, "原始A"},
      {"值值", 3, "值"},
      {"short", 80, "short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::fit_width(c.text, c.columns), c.fits) << c.text << " in " << c.columns;
    EXPECT_LE(sim::display_width(sim::fit_width(c.text, c.columns)), c.columns);
  }
  EXPECT_EQ(sim::display_width("原始ADC值"), 9u);
}

TEST(TerminalViewText, SerialStreamIsCutIntoLinesKeepingTheLatest) {
  sim::SerialLines lines(3);
  const std::string stream = "one\r\ntwo\r\nthr";
  lines.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_EQ(lines.latest(), (std::vector<std::string>{"one", "two", "thr"}));
  const std::string more = "ee\r\nfour\nfive\r";
  lines.feed(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  EXPECT_EQ(lines.latest(), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(lines.completed(), 4u);
}

TEST(TerminalViewText, FitsTheTerminalOrSaysItIsTooSmall) {
  sim::PanelImage image;
  sim::ViewText view;
  view.image = &image;
  view.status = "status";
  view.depth = sim::TerminalCaps::Colour::none;
  for (int i = 0; i < 8; ++i) view.serial.push_back("line " + std::to_string(i));
  const struct {
    size_t columns, rows;
    size_t lines;             // of the picture
    const char* last_serial;  // the newest line is always shown; "" if none fits
  } cases[] = {
      {80, 0, 27, "line 7"},   // no height known: everything
      {80, 40, 27, "line 7"},
      {80, 24, 24, "line 7"},  // the oldest serial lines give way
      {66, 19, 19, ""},        // the panel and the status line, just
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    view.columns = c.columns;
    view.rows = c.rows;
    const std::vector<std::string> l = lines_of(sim::render_view(view));
    EXPECT_EQ(l.size(), c.lines);
    EXPECT_EQ(l[18], "status");
    if (*c.last_serial) {
      EXPECT_EQ(l.back(), c.last_serial);
    }
    for (const std::string& line : l) EXPECT_LE(sim::display_width(line), c.columns);
  }
  for (const auto& [columns, rows] : {std::pair<size_t, size_t>{65, 40}, {80, 18}, {40, 5}}) {
    view.columns = columns;
    view.rows = rows;
    const std::vector<std::string> l = lines_of(sim::render_view(view));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "terminal too small for the view:");
    EXPECT_EQ(l[1].rfind("it needs 66 x 19, this one is ", 0), 0u) << l[1];
    for (const std::string& line : l) EXPECT_LE(sim::display_width(line), columns);
  }
}

// voltmon-sim --view on a pseudo-terminal of the given size, ended by `signal_number` once
// the view has shown `wait_for`.
sim::TerminalRun view_on_pty(unsigned short columns, unsigned short rows, int signal_number,
                             const std::string& wait_for) {
  return sim::run_on_terminal({VOLTMON_SIM_PATH, "--view", "--realtime", "--seconds", "60", "--quiet"}, columns, rows,
                              wait_for, signal_number);
}

TEST(TerminalViewOnATerminal, IsPutBackHoweverTheProgramEnds) {
  const struct {
    int number;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGHUP, 128 + SIGHUP}, {SIGTERM, 128 + SIGTERM}, {SIGQUIT, 128 + SIGQUIT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.number));
    const sim::TerminalRun run = view_on_pty(100, 40, c.number, "frame 2");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.settings.c_lflag & ECHO, 0u) << "typing is not echoed while the view runs";
    const size_t enter = run.output.find("\x1b[?1049h");
    EXPECT_NE(enter, std::string::npos) << "drawn on the alternate screen";
    const size_t hidden = run.output.rfind("\x1b[?25l");
    const size_t leave = run.output.rfind("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos) << "the cursor and the main screen come back";
    EXPECT_GT(leave, hidden);
    EXPECT_EQ(run.output.find("\x1b[", leave + 14), std::string::npos) << "nothing is drawn after leaving";
  }
}

// The exit status of `pid` (128 + the signal that ended it), waited for until `bound`; a
// process still running then is killed (it hung), and -1 returned.
int wait_or_kill(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TerminalViewOnATerminal, TheLineSettingsComeBack) {
  // The settings are read through the terminal before the program starts (it changes them as
  // soon as it runs) and after it has ended (the pty's other side keeps them while it is open).
  winsize size = {};
  size.ws_col = 100;
  size.ws_row = 40;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios before = {};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    execl(VOLTMON_SIM_PATH, VOLTMON_SIM_PATH, "--view", "--realtime", "--seconds", "60", "--quiet",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the view has drawn its second frame; the bound only stops a run that hangs.
  std::string output;
  const auto hung = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (output.find("frame 2") == std::string::npos && std::chrono::steady_clock::now() < hung) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n > 0) output.append(buffer, static_cast<size_t>(n));
  }
  const bool drawn = output.find("frame 2") != std::string::npos;
  kill(pid, drawn ? SIGHUP : SIGKILL);
  const int status = wait_or_kill(pid, std::chrono::seconds(60));
  termios after = {};
  tcgetattr(slave, &after);
  close(slave);
  close(master);
  ASSERT_TRUE(drawn) << "no second frame within a minute: " << output.substr(0, 400);
  // The hang-up ends the run as Ctrl-C does, with the shell's status for it.
  EXPECT_EQ(status, 128 + SIGHUP);
  EXPECT_NE(before.c_lflag & ECHO, 0u) << "a fresh terminal echoes";
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), before.c_lflag & (ECHO | ICANON));
}

TEST(TerminalViewOnATerminal, ASmallTerminalIsToldSo) {
  const sim::TerminalRun run = view_on_pty(40, 12, SIGINT, "this one is 40 x 12");
  EXPECT_EQ(run.status, 130);
  EXPECT_NE(run.output.find("it needs 66 x 19, this one is 40 x 12"), std::string::npos);
}

// What the terminal can do, from terminfo and the environment: colour at the depth the entry
// gives, none with NO_COLOR (any value but empty), none where terminfo has no colours, and no
// view in place where the terminal cannot put its cursor home.
TEST(TerminalCapabilities, FollowTerminfoAndNoColor) {
  using Colour = sim::TerminalCaps::Colour;
  const struct {
    const char *term, *no_color, *colorterm;
    bool redraws;
    Colour colour;
  } cases[] = {
      {"xterm-256color", nullptr, nullptr, true, Colour::palette256},
      {"xterm-256color", nullptr, "truecolor", true, Colour::rgb},
      {"xterm-256color", "1", "truecolor", true, Colour::none},
      {"xterm-256color", "", nullptr, true, Colour::palette256},  // an empty NO_COLOR is no request
      {"xterm", nullptr, nullptr, true, Colour::basic8},
      {"vt100", nullptr, nullptr, true, Colour::none},
      {"dumb", nullptr, nullptr, false, Colour::none},
      {"dumb", nullptr, "truecolor", false, Colour::none},
      {"no-such-terminal", nullptr, nullptr, true, Colour::none},  // taken for ANSI, without colour
      {"no-such-terminal", nullptr, "24bit", true, Colour::rgb},
      {nullptr, nullptr, nullptr, true, Colour::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)") +
                 " COLORTERM=" + (c.colorterm ? c.colorterm : "(unset)"));
    const sim::TerminalCaps caps = sim::terminal_caps(STDERR_FILENO, c.term, c.no_color, c.colorterm);
    EXPECT_EQ(caps.redraws, c.redraws);
    EXPECT_EQ(caps.colour, c.colour);
  }
  const unsigned char amber[3] = {255, 176, 0};
  EXPECT_EQ(sim::colour_escape(Colour::rgb, 0, amber), "\x1b[38;2;255;176;0m");
  EXPECT_EQ(sim::colour_escape(Colour::palette256, 1, amber), "\x1b[48;5;214m");  // 16 + 36*5 + 6*3 + 0
  EXPECT_EQ(sim::colour_escape(Colour::basic8, 0, amber), "\x1b[33m");            // yellow
  EXPECT_EQ(sim::colour_escape(Colour::none, 0, amber), "");
}

// The view on terminals of each kind: colour escapes only where the terminal has colours and
// NO_COLOR does not say otherwise, and a terminal that cannot redraw in place told so (exit
// status 2), as the logger's live chart does on it.
TEST(TerminalViewOnATerminal, HonoursNoColorAndTheTerminalsCapabilities) {
  const auto view = [](const std::vector<std::string>& env, const std::string& wait_for) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char* a : {VOLTMON_SIM_PATH, "--view", "--realtime", "--seconds", "60", "--quiet"}) argv.push_back(a);
    return sim::run_on_terminal(argv, 100, 40, wait_for, SIGINT);
  };
  const sim::TerminalRun plain = view({"NO_COLOR=1"}, "frame 2");
  EXPECT_EQ(plain.status, 130);
  EXPECT_EQ(plain.output.find("\x1b[38"), std::string::npos) << "no colour with NO_COLOR";
  EXPECT_EQ(plain.output.find("\x1b[48"), std::string::npos);
  EXPECT_NE(plain.output.find("\xe2\xa0"), std::string::npos) << "the panel is drawn all the same";

  const sim::TerminalRun palette = view({}, "frame 2");
  EXPECT_NE(palette.output.find("\x1b[48;5;"), std::string::npos) << "256 colours on an xterm-256color";
  EXPECT_EQ(palette.output.find("\x1b[38;2;"), std::string::npos) << "no 24-bit colour it did not claim";
  const sim::TerminalRun rgb = view({"COLORTERM=truecolor"}, "frame 2");
  EXPECT_NE(rgb.output.find("\x1b[38;2;"), std::string::npos);

  const sim::TerminalRun dumb = view({"TERM=dumb"}, "redraw in place");
  EXPECT_EQ(dumb.status, 2) << dumb.output;
  EXPECT_NE(dumb.output.find("--view: the terminal (TERM=dumb) cannot put its cursor home"), std::string::npos)
      << dumb.output;
  EXPECT_EQ(dumb.output.find("\x1b["), std::string::npos) << "no escape reaches a dumb terminal";

  const std::string recording = ::testing::TempDir() + "dumb-live.txt";
  FILE* f = std::fopen(recording.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("零点校准值: 0.00\r\n", f);
  std::fclose(f);
  const sim::TerminalRun live = sim::run_on_terminal(
      {"env", "TERM=dumb", VOLTMON_LOG_PATH, "--live", recording, "--quiet"}, 100, 40, "redraw in place", SIGINT);
  EXPECT_EQ(live.status, 2) << live.output;
  EXPECT_NE(live.output.find("--live: the terminal (TERM=dumb) cannot put its cursor home"), std::string::npos)
      << live.output;
}

}  // namespace
