// Ports, recordings and standard input as byte sources.
#include "log/source.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/error.h"

namespace logger {

// Opens a path or standard input as a byte source and reads it through one poll-based read() that
// sorts each outcome into data, idle, end or lost. open_source chooses by file type: a character
// device goes to open_port, which tries libserialport and then termios, and the rest become plain
// descriptors. The is_port_ flag alone decides whether a closed stream means lost or end. A
// descriptor is closed by Source only when owned, which leaves out standard input and ports that
// libserialport holds.
Source::Source(int fd, bool owned, bool is_port, std::string name, std::string how, bool recording)
    : fd_(fd), owned_(owned), is_port_(is_port), recording_(recording), name_(std::move(name)), how_(std::move(how)) {}

Source::~Source() {
  if (owned_ && fd_ >= 0) close(fd_);
}

Source::Status Source::read(uint8_t* buffer, size_t capacity, size_t& got, int timeout_ms) {
  got = 0;
  pollfd p = {fd_, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms);
  // A signal that interrupts the wait counts as idle, so the caller regains control promptly and
  // can check whether to stop.
  if (ready < 0) return errno == EINTR ? Status::idle : (is_port_ ? Status::lost : Status::end);
  if (ready == 0) return Status::idle;
  // Readable data is looked at before a hang-up: when POLLIN and POLLHUP come together, the
  // remaining bytes are read first, and the loss shows up on a later call.
  if (!(p.revents & POLLIN)) {
    // Hang-up or error with nothing left to read.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return is_port_ ? Status::lost : Status::end;
    return Status::idle;
  }
  const ssize_t n = ::read(fd_, buffer, capacity);
  if (n > 0) {
    got = static_cast<size_t>(n);
    return Status::data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Status::idle;
  // A terminal whose far end went away reads 0 or fails with EIO; a file or pipe is over.
  return is_port_ ? Status::lost : Status::end;
}

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw sim::UsageError(path + ": " + why); }

// What libserialport opens: the port in raw mode, set up as a terminal program would.
class LibSerialPort : public Source {
 public:
  LibSerialPort(sp_port* port, int fd, const std::string& path)
      : Source(fd, false, true, path, "libserialport"), port_(port) {}
  // The base was given owned = false, so sp_close is the one place that closes this descriptor; an
  // owning base would close it a second time.
  ~LibSerialPort() override {
    sp_close(port_);
    sp_free_port(port_);
  }

 private:
  sp_port* port_;
};

// Each failure returns nullptr instead of throwing, so that open_port can fall back to termios.
// Each exit releases what was acquired up to then: the port is freed, and closed first if it had
// been opened.
std::unique_ptr<Source> try_libserialport(const std::string& path) {
  sp_port* port = nullptr;
  if (sp_get_port_by_name(path.c_str(), &port) != SP_OK) return nullptr;
  if (sp_open(port, SP_MODE_READ) != SP_OK) {
    sp_free_port(port);
    return nullptr;
  }
  // 115200 baud, never 1200: with DTR low, 1200 baud restarts the board into its boot loader.
  const bool configured = sp_set_baudrate(port, 115200) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
                          sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
                          sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK &&
                          sp_set_dtr(port, SP_DTR_ON) == SP_OK;
  int fd = -1;
  if (!configured || sp_get_port_handle(port, &fd) != SP_OK || fd < 0) {
    sp_close(port);
    sp_free_port(port);
    return nullptr;
  }
  return std::make_unique<LibSerialPort>(port, fd, path);
}

std::unique_ptr<Source> open_termios(const std::string& path) {
  // O_NOCTTY keeps the port from becoming the program's controlling terminal. O_NONBLOCK keeps
  // open from waiting for a carrier signal, and it stays set, so read() must treat EAGAIN as idle.
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    // close may overwrite errno, so the reason is saved first.
    const int e = errno;
    close(fd);
    fail(path, std::string("not a serial port: ") + std::strerror(e));
  }
  cfmakeraw(&t);
  // CLOCAL ignores the modem status lines, so a missing carrier does not block or end reading;
  // CREAD turns the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    const int e = errno;
    close(fd);
    fail(path, std::string("cannot set the port up: ") + std::strerror(e));
  }
  const int dtr = TIOCM_DTR;
  ioctl(fd, TIOCMBIS, &dtr);  // a pseudo-terminal has no modem lines; that is fine
  return std::make_unique<Source>(fd, true, true, path, "termios");
}

}  // namespace

std::unique_ptr<Source> open_port(const std::string& path) {
  if (auto port = try_libserialport(path)) return port;
  return open_termios(path);
}

bool may_be_port(const std::string& path) {
  if (path.rfind("/dev/", 0) == 0) return true;
  struct stat st;
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts; stat
  // would fail on it.
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::unique_ptr<Source> open_source(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  struct stat st;
  if (path == "-") {
    const bool file = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
    return std::make_unique<Source>(STDIN_FILENO, false, false, "standard input", file ? "file" : "pipe", file);
  }
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    // Three outcomes for a failed stat: a missing path that cannot be a port is an error, a
    // missing port yields nullptr if the caller passed `missing`, and the rest throws, including a
    // missing port without that pointer or a denied directory.
    if (error == ENOENT && !may_be_port(path))
      fail(path, std::string("cannot open: ") + std::strerror(error) +
                     " (a recording must exist; a port is waited for only under /dev/ or through a symbolic link)");
    if (missing && error == ENOENT) {
      *missing = true;
      return nullptr;
    }
    fail(path, std::string("cannot open: ") + std::strerror(error));
  }
  if (S_ISDIR(st.st_mode)) fail(path, "is a directory");
  if (S_ISCHR(st.st_mode)) return open_port(path);
  // Opened in blocking mode, so a named pipe waits here until a writer opens its other end.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  const bool file = S_ISREG(st.st_mode);
  return std::make_unique<Source>(fd, true, false, path, file ? "file" : "pipe", file);
}

}  // namespace logger
