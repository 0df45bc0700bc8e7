// The serial port on a pseudo-terminal.
#include "sim/pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/error.h"

namespace sim {

namespace {
[[noreturn]] void fail(const char* what) {
  throw UsageError(std::string("--serial pty: ") + what + ": " + std::strerror(errno));
}
}  // namespace

PtyHost::PtyHost() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("cannot create a pseudo-terminal");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    fail("cannot unlock the pseudo-terminal");
  }
  const char* name = ptsname(master_);
  if (!name) {
    close(master_);
    fail("no name for the pseudo-terminal");
  }
  path_ = name;
  // Raw from the start: a client that does not set the line up itself sees CR LF unchanged.
  // Our own handle on the terminal is closed again, or the port would always look open.
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close(master_);
    fail("cannot open the pseudo-terminal");
  }
  termios raw;
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  close(slave);
}

PtyHost::~PtyHost() {
  if (master_ >= 0) close(master_);
}

bool PtyHost::attached(uint64_t) { return true; }

void PtyHost::drop_queued() {
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return;
  tcflush(slave, TCIFLUSH);
  close(slave);
}

bool PtyHost::port_open(uint64_t) {
  pollfd p = {master_, POLLIN, 0};
  const bool held = poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR));
  if (held && (p.revents & POLLIN)) {
    uint8_t typed[256];
    while (read(master_, typed, sizeof(typed)) > 0) {
    }
  }
  if (open_ && !held) drop_queued();
  open_ = held;
  return held;
}

size_t PtyHost::receive(const uint8_t* data, size_t length, uint64_t) {
  if (!open_) return 0;
  const ssize_t n = write(master_, data, length);
  if (n <= 0) return 0;  // the client is not reading: the kernel's buffer is full
  if (sink_) sink_(data, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

}  // namespace sim
