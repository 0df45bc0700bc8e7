// The serial port on a pseudo-terminal.
#include "sim/pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/error.h"
#include "sim/exit_cleanup.h"
#include "sim/realtime.h"

namespace sim {

namespace {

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

// What a path is now: nothing, a symbolic link whose target is there, one whose target is
// gone, one that cannot be followed for another reason (a loop, a folder we may not search:
// not ours to judge), or something else (a file, a folder, a device).
enum class Existing { nothing, live_link, dangling_link, unclear_link, other };
Existing existing(const std::string& path, std::string* target = nullptr) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Existing::nothing;
  if (!S_ISLNK(st.st_mode)) return Existing::other;
  if (target) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    *target = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  if (stat(path.c_str(), &st) == 0) return Existing::live_link;
  return errno == ENOENT || errno == ENOTDIR ? Existing::dangling_link : Existing::unclear_link;
}

// The folder of a link, locked against other runs while they make, check or remove links in
// it (each holds it for a few calls only).
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) flock(fd_, LOCK_EX);  // a folder we cannot open: no other run can lock it either
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// A link at `link` to `target` made in place of the dangling link there: a new link beside it
// under a name of its own, renamed over the old one, so the name never points nowhere and
// nothing of anyone else's is ever removed.
bool replace_dangling(const std::string& link, const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string fresh = link + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    if (symlink(target.c_str(), fresh.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (rename(fresh.c_str(), link.c_str()) == 0) return true;
    const int error = errno;
    unlink(fresh.c_str());
    errno = error;
    return false;
  }
  return false;
}

}  // namespace

PtyHost::PtyHost(std::string link, bool wait_for_client) : link_(std::move(link)), wait_for_client_(wait_for_client) {
  create();
  try {
    claim_link();
  } catch (...) {
    close_terminal();
    throw;
  }
}

PtyHost::~PtyHost() {
  remove_link();
  close_terminal();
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
  // EXTPROC makes every change of the settings leave a mark on the master in packet mode
  // (the line discipline's own processing is off in raw mode anyway). Our own handle on the
  // terminal is closed again, or the port would always look open.
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close_terminal();
    fail("cannot open the pseudo-terminal");
  }
  termios raw;
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    raw.c_lflag |= EXTPROC;
    tcsetattr(slave, TCSANOW, &raw);
  }
  close(slave);
  int packet = 1;
  if (ioctl(master_, TIOCPKT, &packet) != 0) {
    close_terminal();
    fail("cannot watch the pseudo-terminal's settings");
  }
  // Every open and close of the terminal from now on, kept until read.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0 || inotify_add_watch(watch_, path_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    close_terminal();
    fail("cannot watch the pseudo-terminal's clients");
  }
  open_ = false;
  seen_ = {};
  baud_ = client_baud();
}

void PtyHost::close_terminal() {
  if (watch_ >= 0) close(watch_);
  watch_ = -1;
  if (master_ >= 0) close(master_);  // a client still holding the terminal sees a hang-up
  master_ = -1;
  path_.clear();
  open_ = false;
}

void PtyHost::claim_link() {
  if (link_.empty()) return;
  std::string refusal;
  if (!make_link(&refusal)) throw UsageError("--pty-link '" + link_ + "': " + refusal);
}

bool PtyHost::make_link(std::string* refusal) {
  const FolderLock lock(link_);
  std::string target;
  bool made = false;
  switch (existing(link_, &target)) {
    case Existing::nothing:
      made = symlink(path_.c_str(), link_.c_str()) == 0;
      if (!made) *refusal = std::string("cannot make the link: ") + std::strerror(errno);
      break;
    case Existing::dangling_link:
      made = replace_dangling(link_, path_);
      if (!made) *refusal = std::string("cannot replace the dangling link: ") + std::strerror(errno);
      break;
    case Existing::live_link:
      *refusal = "a link to '" + target +
                 "', which is there (another run's port, or a file of yours); not replaced: only a link whose "
                 "target is gone is";
      break;
    case Existing::unclear_link:
      *refusal = "a link to '" + target + "', which cannot be followed (" + std::strerror(errno) + "); not replaced";
      break;
    case Existing::other:
      *refusal = "exists and is not a symbolic link; not replaced";
      break;
  }
  if (!made) return false;
  last_target_ = path_;
  link_cleanup_slot_ = remove_on_signal(link_);
  return true;
}

void PtyHost::update_link() {
  if (link_.empty()) return;
  std::string refusal;
  make_link(&refusal);  // taken by another run meanwhile: the name stays theirs (link_kept())
}

void PtyHost::remove_link() {
  if (link_.empty() || last_target_.empty()) return;
  // Only our own link: the name is ours for as long as it points at our terminal.
  {
    const FolderLock lock(link_);
    std::string target;
    const Existing now = existing(link_, &target);
    if ((now == Existing::live_link || now == Existing::dangling_link) && target == last_target_)
      unlink(link_.c_str());
  }
  forget_file(link_cleanup_slot_);
  link_cleanup_slot_ = -1;
  last_target_.clear();
}

bool PtyHost::attached(uint64_t) { return master_ >= 0; }

void PtyHost::enumerated(const board::UsbDescriptors&, uint64_t) {
  if (master_ < 0) {
    create();
    update_link();
    if (new_terminal_) new_terminal_(path_);
  }
  if (!wait_for_client_) return;
  // Virtual time stands still here until a client holds the terminal, or one has been there
  // and gone (port_open() then tells the device what it did), or Ctrl-C. An open wakes the
  // wait at once; the slices only look at Ctrl-C.
  bool waited = false;
  for (;;) {
    take_events();
    if (client_holds() || seen_.opened || seen_.settings) break;
    if (interrupted()) break;
    waited = true;
    pollfd p = {watch_, POLLIN, 0};
    poll(&p, 1, kWaitSliceMs);
  }
  if (waited && waited_) waited_();
}

void PtyHost::removed(uint64_t) {
  remove_link();
  close_terminal();
}

void PtyHost::drop_queued() {
  const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return;
  tcflush(slave, TCIFLUSH);
  close(slave);
  // Our own open and close are no client's.
  uint8_t events[1024];
  while (read(watch_, events, sizeof(events)) > 0) {
  }
}

uint32_t PtyHost::client_baud() const {
  termios settings;
  if (master_ < 0 || tcgetattr(master_, &settings) != 0) return 0;
  return baud_of(cfgetospeed(&settings));
}

bool PtyHost::client_holds() const {
  pollfd p = {master_, 0, 0};
  return poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR));
}

void PtyHost::take_events() {
  alignas(inotify_event) uint8_t events[1024];
  for (;;) {
    const ssize_t n = read(watch_, events, sizeof(events));
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, events + at, sizeof(event));
      if (event.mask & IN_OPEN) {
        seen_.opened = true;
        ++seen_.depth;
      }
      if (event.mask & IN_CLOSE) seen_.lowest = std::min(seen_.lowest, --seen_.depth);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  bool marked = false;
  uint8_t packet[512];
  for (;;) {
    // A packet is a status byte alone, or TIOCPKT_DATA followed by typed bytes (ignored).
    const ssize_t n = read(master_, packet, sizeof(packet));
    if (n <= 0) break;  // nothing more (EAGAIN), or no client and no mark (EIO)
    if (packet[0] != TIOCPKT_DATA && (packet[0] & TIOCPKT_IOCTL)) marked = true;
  }
  if (!marked) return;
  seen_.settings = true;
  // A client that cleared EXTPROC would make no more marks: it is set again (a mark of our
  // own, read at the next look, which finds the settings as they are).
  termios settings;
  if (tcgetattr(master_, &settings) == 0 && !(settings.c_lflag & EXTPROC)) {
    settings.c_lflag |= EXTPROC;
    tcsetattr(master_, TCSANOW, &settings);
  }
}

bool PtyHost::port_open(uint64_t) {
  if (master_ < 0) return false;
  // One call for the usual look, when nothing happened: the client's presence, and whether
  // there are opens, closes or marks to read.
  pollfd p[2] = {{master_, POLLIN | POLLPRI, 0}, {watch_, POLLIN, 0}};
  if (poll(p, 2, 0) < 0) return open_;
  const bool held = !(p[0].revents & (POLLHUP | POLLERR));
  if ((p[0].revents & (POLLIN | POLLPRI)) || (p[1].revents & POLLIN)) take_events();
  const Seen seen = seen_;
  seen_ = {};
  baud_ = seen.settings ? client_baud() : baud_;
  // The session that was open ended if nobody holds the port now, or if its holder closed it
  // before someone opened it again (more closes than opens at some point since the last look;
  // a second program that opens and closes the terminal while the first holds it, as stty
  // does, ends nothing).
  if (open_ && (!held || seen.lowest < 0)) {
    // The session ended: the port counts as closed for this look, so the device drops what it
    // held for that client as the kernel's queue drops what it left unread; a client holding
    // the port now begins its session at the next look.
    drop_queued();
    open_ = false;
    if (line_state_) line_state_(baud_, false);  // may restart the board: nothing after this
    return false;
  }
  if (!open_ && !held) {
    // A session that came and went unseen, leaving its opens or marks: told as it happened.
    if ((seen.opened || seen.settings) && line_state_) {
      line_state_(baud_, true);
      line_state_(baud_, false);  // may restart the board
    }
    return false;
  }
  const bool begins = !open_;
  open_ = true;
  if ((begins || seen.settings) && line_state_) line_state_(baud_, true);
  return true;
}

size_t PtyHost::receive(const uint8_t* data, size_t length, uint64_t) {
  if (!open_ || master_ < 0) return 0;
  // An open or close not yet looked at may have ended the session: the bytes wait for the
  // next look, so that none written after a client's close reach the next one.
  pollfd opens_or_closes = {watch_, POLLIN, 0};
  if (poll(&opens_or_closes, 1, 0) > 0) return 0;
  const ssize_t n = write(master_, data, length);
  if (n <= 0) return 0;  // the client is not reading: the kernel's buffer is full
  if (sink_) sink_(data, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

}  // namespace sim
