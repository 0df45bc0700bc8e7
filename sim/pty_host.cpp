// The serial port on a pseudo-terminal.
#include "sim/pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/error.h"
#include "sim/realtime.h"

namespace sim {

namespace {

constexpr auto kBaudCheckInterval = std::chrono::milliseconds(50);
constexpr int kWaitSliceMs = 50;

[[noreturn]] void fail(const char* what) {
  throw UsageError(std::string("--serial pty: ") + what + ": " + std::strerror(errno));
}

uint32_t baud_of(speed_t speed) {
  static const struct {
    speed_t code;
    uint32_t baud;
  } kRates[] = {{B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},       {B150, 150},
                {B200, 200},     {B300, 300},     {B600, 600},       {B1200, 1200},     {B1800, 1800},
                {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  for (const auto& rate : kRates)
    if (rate.code == speed) return rate.baud;
  return 0;
}

// What a path is now: nothing, a symbolic link (with its target), or something else.
enum class Existing { nothing, link, other };
Existing existing(const std::string& path, std::string* target = nullptr) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Existing::nothing;
  if (!S_ISLNK(st.st_mode)) return Existing::other;
  if (target) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    *target = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  return Existing::link;
}

}  // namespace

PtyHost::PtyHost(std::string link, bool wait_for_client) : link_(std::move(link)), wait_for_client_(wait_for_client) {
  // Only a link may be replaced: never a file or directory someone keeps there.
  if (!link_.empty() && existing(link_) == Existing::other)
    throw UsageError("--pty-link '" + link_ + "': exists and is not a symbolic link; not replaced");
  create();
}

PtyHost::~PtyHost() {
  close_terminal();
  remove_link();
}

void PtyHost::create() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) fail("cannot create a pseudo-terminal");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close_terminal();
    fail("cannot unlock the pseudo-terminal");
  }
  const char* name = ptsname(master_);
  if (!name) {
    close_terminal();
    fail("no name for the pseudo-terminal");
  }
  path_ = name;
  // Raw from the start: a client that does not set the line up itself sees CR LF unchanged.
  // Our own handle on the terminal is closed again, or the port would always look open.
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close_terminal();
    fail("cannot open the pseudo-terminal");
  }
  termios raw;
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  close(slave);
  open_ = false;
  baud_ = client_baud();
  update_link();
}

void PtyHost::close_terminal() {
  if (master_ >= 0) close(master_);  // a client still holding the terminal sees a hang-up
  master_ = -1;
  path_.clear();
  open_ = false;
}

void PtyHost::update_link() {
  if (link_.empty()) return;
  // A new link beside the old one, renamed over it: the name never points nowhere.
  const std::string fresh = link_ + ".new";
  unlink(fresh.c_str());
  if (symlink(path_.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link_.c_str()) != 0) {
    unlink(fresh.c_str());
    throw UsageError("--pty-link '" + link_ + "': cannot make the link: " + std::strerror(errno));
  }
  last_target_ = path_;
}

void PtyHost::remove_link() {
  // Only our own link: another run may have taken the name over meanwhile.
  std::string target;
  if (!link_.empty() && !last_target_.empty() && existing(link_, &target) == Existing::link &&
      target == last_target_)
    unlink(link_.c_str());
  last_target_.clear();
}

bool PtyHost::attached(uint64_t) { return master_ >= 0; }

void PtyHost::enumerated(const board::UsbDescriptors&, uint64_t) {
  if (master_ < 0) {
    create();
    if (new_terminal_) new_terminal_(path_);
  }
  if (!wait_for_client_) return;
  // Virtual time stands still here until a client holds the terminal (or Ctrl-C).
  bool waited = false;
  for (;;) {
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR))) break;
    if (interrupted()) break;
    waited = true;
    poll(nullptr, 0, kWaitSliceMs);
  }
  if (waited && waited_) waited_();
}

void PtyHost::removed(uint64_t) {
  close_terminal();
  remove_link();
}

void PtyHost::drop_queued() {
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return;
  tcflush(slave, TCIFLUSH);
  close(slave);
}

uint32_t PtyHost::client_baud() const {
  termios settings;
  if (master_ < 0 || tcgetattr(master_, &settings) != 0) return 0;
  return baud_of(cfgetospeed(&settings));
}

void PtyHost::check_baud() {
  const uint32_t baud = client_baud();
  if (baud == baud_) return;
  baud_ = baud;
  if (line_state_) line_state_(baud_, open_);
}

bool PtyHost::port_open(uint64_t) {
  if (master_ < 0) return false;
  pollfd p = {master_, POLLIN, 0};
  const bool held = poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR));
  if (held && (p.revents & POLLIN)) {
    uint8_t typed[256];
    while (read(master_, typed, sizeof(typed)) > 0) {
    }
  }
  if (held) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_baud_check_) {
      next_baud_check_ = now + kBaudCheckInterval;
      check_baud();
    }
  }
  if (held == open_) return held;
  if (!held) drop_queued();
  open_ = held;
  // The last settings before the port closed count, however quickly the client went.
  if (!held) baud_ = client_baud();
  if (line_state_) line_state_(baud_, held);  // may restart the board: nothing after this
  return held;
}

size_t PtyHost::receive(const uint8_t* data, size_t length, uint64_t) {
  if (!open_ || master_ < 0) return 0;
  const ssize_t n = write(master_, data, length);
  if (n <= 0) return 0;  // the client is not reading: the kernel's buffer is full
  if (sink_) sink_(data, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

}  // namespace sim
