// Undoing on a terminating signal: everything the handler touches is fixed-size and written
// before it is marked in use, so the handler only reads finished entries and calls unlink,
// write and tcsetattr, which are safe in a signal handler.
#include "sim/exit_cleanup.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace sim {

namespace {

constexpr int kSlots = 32;
constexpr size_t kPathMax = 4096;
constexpr size_t kTerminalBytesMax = 64;

char paths[kSlots][kPathMax];
volatile std::sig_atomic_t path_used[kSlots];

struct Terminal {
  int out_fd = -1;
  char bytes[kTerminalBytesMax] = {};
  size_t length = 0;
  int tty_fd = -1;
  termios attributes = {};
  bool has_attributes = false;
};
Terminal terminal;
volatile std::sig_atomic_t terminal_used = 0;

// Signals whose default action ends the process and that a handler may catch.
constexpr int kEnding[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM};

void on_ending_signal(int number) {
  const int saved = errno;
  for (int i = 0; i < kSlots; ++i)
    if (path_used[i]) unlink(paths[i]);
  if (terminal_used) {
    if (terminal.length) {
      ssize_t ignored = write(terminal.out_fd, terminal.bytes, terminal.length);
      (void)ignored;
    }
    if (terminal.has_attributes) tcsetattr(terminal.tty_fd, TCSANOW, &terminal.attributes);
  }
  errno = saved;
  // SA_RESETHAND has put the default action back: the signal ends the process once this
  // handler returns and it is unblocked.
  raise(number);
}

void install_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int number : kEnding) {
    struct sigaction current = {};
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(number, &action, nullptr);
  }
}

}  // namespace

int remove_on_signal(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  install_once();
  for (int i = 0; i < kSlots; ++i) {
    if (path_used[i]) continue;
    std::memcpy(paths[i], path.c_str(), path.size() + 1);
    path_used[i] = 1;
    return i;
  }
  return -1;
}

void forget_file(int slot) {
  if (slot >= 0 && slot < kSlots) path_used[slot] = 0;
}

void restore_terminal_on_signal(int out_fd, const std::string& bytes, int tty_fd, const termios* attributes) {
  install_once();
  terminal_used = 0;
  terminal.out_fd = out_fd;
  terminal.length = bytes.size() < kTerminalBytesMax ? bytes.size() : kTerminalBytesMax;
  std::memcpy(terminal.bytes, bytes.data(), terminal.length);
  terminal.tty_fd = tty_fd;
  terminal.has_attributes = attributes != nullptr;
  if (attributes) terminal.attributes = *attributes;
  terminal_used = 1;
}

void forget_terminal() { terminal_used = 0; }

}  // namespace sim
