// Output files that appear whole or not at all and leave every other file as it was.
#include "capture/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "sim/error.h"
#include "sim/exit_cleanup.h"
#include "sim/realtime.h"

namespace sim {

namespace {

constexpr size_t kNameMax = 255;        // bytes in one file name
constexpr size_t kTempSuffix = 8;       // ".XXXXXX" and the leading dot
constexpr size_t kBufferBytes = 1 << 16;
bool unnamed_temporaries = true;
bool reserve_space = true;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".NAME." beside the target, NAME shortened so that the temporary's name stays legal.
std::string temp_prefix(const std::string& target) {
  const std::string folder = folder_of(target);
  return (folder == "/" ? "" : folder) + "/." + base_of(target).substr(0, kNameMax - kTempSuffix) + ".";
}

// A file larger than the process may write ends in a write error, not in SIGXFSZ.
void report_file_size_limit_as_error() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction current = {};
  if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
}

// The message of an output that cannot be opened.
std::string cannot_write(const std::string& name, int error) {
  return name + ": cannot write: " + std::strerror(error);
}

mode_t file_creation_mask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool write_all(int fd, const char* data, size_t length) {
  while (length) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The whole content of `from` over that of `to`, what is left of the old one cut off; false
// (errno set) if that fails.
bool copy_over(int from, int to) {
  if (lseek(from, 0, SEEK_SET) != 0 || lseek(to, 0, SEEK_SET) != 0) return false;
  std::vector<char> buffer(kBufferBytes);
  off_t total = 0;
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return ftruncate(to, total) == 0;
    if (!write_all(to, buffer.data(), static_cast<size_t>(n))) return false;
    total += n;
  }
}

// The new content of a file written in place (`from`, whole) over its old content (`to`), so
// that a failure leaves the old content whole: the room for the new content is reserved first,
// so that a full disk or the file size limit refuses it before a byte changes; where the file
// system cannot reserve (or `reserve` is false), the old content is kept aside and put back
// if the copy fails. False, with errno set to the first failure, if the new content is not in
// place.
bool write_over(int from, int to, bool reserve) {
  struct stat new_st, old_st;
  if (fstat(from, &new_st) != 0 || fstat(to, &old_st) != 0) return false;
  if (reserve && new_st.st_size > 0) {
    if (fallocate(to, 0, 0, new_st.st_size) == 0) return copy_over(from, to);
    const int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
      // Refused: whatever was reserved past the old end goes again.
      if (ftruncate(to, old_st.st_size) != 0) {
      }
      errno = e;
      return false;
    }
  }
  std::FILE* saved = std::tmpfile();
  if (!saved) return false;
  const bool kept = copy_over(to, fileno(saved));
  if (kept && copy_over(from, to)) {
    std::fclose(saved);
    return true;
  }
  const int e = errno;
  if (kept && !copy_over(fileno(saved), to)) {
    // Putting the old content back failed too: nothing more can be done for it.
  }
  std::fclose(saved);
  errno = e;
  return false;
}

// While it lives, writes into `fd` (a pipe, terminal or device written directly) do not wait
// for a reader, if one of the signals that end a run has arrived; the descriptor's own setting
// comes back afterwards (it is shared with whoever gave it, a shell's terminal for one).
class NotWaitingAfterASignal {
 public:
  explicit NotWaitingAfterASignal(int fd) {
    if (fd < 0 || !interrupted()) return;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return;
    keeper_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the description outlives the closing of fd
    if (keeper_ >= 0 && fcntl(keeper_, F_SETFL, flags | O_NONBLOCK) == 0) flags_ = flags;
  }
  ~NotWaitingAfterASignal() {
    if (keeper_ < 0) return;
    if (flags_ >= 0) fcntl(keeper_, F_SETFL, flags_);
    close(keeper_);
  }
  NotWaitingAfterASignal(const NotWaitingAfterASignal&) = delete;
  NotWaitingAfterASignal& operator=(const NotWaitingAfterASignal&) = delete;

 private:
  int keeper_ = -1;
  int flags_ = -1;
};

// Signals held off while a temporary has a name, so that none can leave it behind.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

void OutputFile::use_unnamed_temporaries(bool use) { unnamed_temporaries = use; }

void OutputFile::reserve_space_in_place(bool reserve) { reserve_space = reserve; }

OutputFile::OutputFile(const std::string& path, const std::string& what) : path_(path), what_(what) {
  report_file_size_limit_as_error();
  const std::string name = what + " " + path;
  if (path.empty()) throw UsageError(what + ": no file named");
  if (path.back() == '/') throw UsageError(name + ": is a directory");
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw UsageError(name + ": is a directory");
    if (!S_ISREG(st.st_mode)) {
      target_ = path;
      open_direct(path, false);
      return;
    }
    // The very file the program's standard output or error goes to (/dev/stderr, or its
    // name): written through that descriptor, as 1>&2 would, so neither overwrites the other.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat standard;
      if (fstat(fd, &standard) == 0 && standard.st_dev == st.st_dev && standard.st_ino == st.st_ino &&
          (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
        target_ = path;
        open_direct(path, false, fd);
        return;
      }
    }
    target_ = follow_links(path, what);
    struct stat final_st;
    if (stat(target_.c_str(), &final_st) != 0 || final_st.st_dev != st.st_dev || final_st.st_ino != st.st_ino) {
      // A link whose text does not lead to the file it opens (/proc/self/fd/N of a file since
      // renamed or deleted): write that very file in place.
      target_ = path;
      open_in_place(path);
      return;
    }
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
      throw UsageError(cannot_write(name, errno));
    if (st.st_nlink > 1 || !open_replacement(st, true)) open_in_place(target_);
    return;
  }
  if (errno != ENOENT) throw UsageError(cannot_write(name, errno));
  target_ = follow_links(path, what);  // a link to a file not yet there: create that file
  if (!open_replacement(st, false)) throw UsageError(cannot_write(name, errno));
}

OutputFile OutputFile::standard_output(const std::string& what) {
  OutputFile out;
  out.path_ = "-";
  out.what_ = what;
  out.open_direct("", true);
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      what_(std::move(other.what_)),
      mode_(other.mode_),
      file_(other.file_),
      target_fd_(other.target_fd_),
      temp_(std::move(other.temp_)),
      temp_slot_(other.temp_slot_),
      unnamed_(other.unnamed_),
      error_(std::move(other.error_)),
      stopped_(other.stopped_) {
  other.file_ = nullptr;
  other.target_fd_ = -1;
  other.temp_.clear();
  other.temp_slot_ = -1;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::open_direct(const std::string& path, bool standard_output, int shared) {
  if (standard_output) shared = STDOUT_FILENO;
  const int fd = shared >= 0 ? fcntl(shared, F_DUPFD_CLOEXEC, 3) : open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const std::string name = standard_output ? what_ : what_ + " " + path;
  if (standard_output && (fd < 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)) {
    // Closed when the program started (and held by /dev/null since), or open for reading only.
    if (fd >= 0) close(fd);
    throw OutputError(cannot_write(name, EBADF));
  }
  if (fd < 0) throw UsageError(cannot_write(name, errno));
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int e = errno;
    close(fd);
    throw UsageError(cannot_write(name, e));
  }
  // A terminal shows each line as it comes; elsewhere bytes go out in large pieces.
  if (isatty(fd))
    setvbuf(file_, nullptr, _IOLBF, 0);
  else
    setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  mode_ = Mode::direct;
}

bool OutputFile::open_replacement(const struct stat& old, bool exists) {
  const std::string folder = folder_of(target_);
  if (exists && geteuid() != 0 && old.st_uid != geteuid()) {
    // In a sticky folder (/tmp) only the owner of a file or of the folder may rename over it.
    struct stat dir;
    if (stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != geteuid()) {
      errno = EPERM;
      return false;
    }
  }
  int fd = -1;
  if (unnamed_temporaries && access("/proc/self/fd", X_OK) == 0) {
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int e = errno;
      if (e == EACCES || e == EPERM || e == EROFS || e == ENOENT || e == ENOTDIR || e == ENOSPC || e == EDQUOT)
        return false;
    }
  }
  unnamed_ = fd >= 0;
  if (fd < 0) {
    std::string pattern = temp_prefix(target_) + "XXXXXX";
    {
      SignalsHeld held;  // the name is registered for removal before any signal can see it
      fd = mkostemp(&pattern[0], O_CLOEXEC);
      if (fd < 0) return false;
      temp_ = pattern;
      temp_slot_ = remove_on_signal(temp_);
    }
    fchmod(fd, 0666 & ~file_creation_mask());
  }
  // Drops the temporary, errno kept for the caller's message.
  const auto give_up = [&] {
    const int e = errno;
    close(fd);
    discard();
    errno = e;
    return false;
  };
  // Keep who owns the file, or write it in place if that cannot be kept; then its mode
  // (after the owner: a change of owner clears the set-id bits).
  if (exists && (fchown(fd, old.st_uid, old.st_gid) != 0 || fchmod(fd, old.st_mode & 07777) != 0)) return give_up();
  file_ = fdopen(fd, "wb");
  if (!file_) return give_up();
  setvbuf(file_, nullptr, _IOFBF, kBufferBytes);
  mode_ = Mode::replace;
  return true;
}

void OutputFile::open_in_place(const std::string& path) {
  // Read too where it may be, so that its old content can be kept aside at the commit.
  target_fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (target_fd_ < 0 && errno == EACCES) target_fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (target_fd_ < 0) throw UsageError(cannot_write(what_ + " " + path_, errno));
  // The new content waits in an unnamed file of the temporary folder until commit.
  file_ = std::tmpfile();
  if (!file_) {
    const int e = errno;
    discard();
    throw UsageError(what_ + " " + path_ + ": cannot keep a copy until the end of the run: " + std::strerror(e));
  }
  mode_ = Mode::in_place;
}

void OutputFile::fail(const char* doing, int error) {
  if (!error_.empty()) return;
  error_ = (path_ == "-" ? what_ : what_ + " " + path_) + ": " + doing + " failed: " + std::strerror(error);
}

void OutputFile::append(const void* data, size_t length) noexcept {
  if (!error_.empty() || !file_ || length == 0) return;
  if (std::fwrite(data, 1, length, file_) != length) fail("write", errno);
}

void OutputFile::write(const void* data, size_t length) {
  append(data, length);
  stop_if_failed();
}

void OutputFile::stop_if_failed() {
  if (error_.empty() || stopped_) return;
  stopped_ = true;
  throw WriteFailed(error_);
}

void OutputFile::commit() {
  if (!file_) {
    if (!error_.empty()) throw OutputError(error_);
    return;
  }
  // Once a signal has asked the program to end, a pipe or terminal whose reader has stopped
  // reading must not hold the end up: what it does not take at once is not written (and said).
  NotWaitingAfterASignal not_waiting(mode_ == Mode::direct ? fileno(file_) : -1);
  if (error_.empty() && (std::fflush(file_) != 0 || std::ferror(file_))) fail("write", errno);
  if (error_.empty() && mode_ == Mode::in_place && !write_over(fileno(file_), target_fd_, reserve_space))
    fail("write", errno);
  if (error_.empty() && mode_ == Mode::replace) {
    SignalsHeld held;  // a named temporary must not outlive a signal that arrives now
    if (unnamed_) {
      // Give the unnamed file a name beside the target, then rename it over the target.
      const std::string proc = "/proc/self/fd/" + std::to_string(fileno(file_));
      static unsigned counter = 0;
      for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        const unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u + ++counter * 40503u;
        std::snprintf(suffix, sizeof(suffix), "%06x", mix & 0xFFFFFFu);
        const std::string name = temp_prefix(target_) + suffix;
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temp_ = name;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (temp_.empty()) fail("write", errno);
    }
    if (error_.empty()) {
      if (std::rename(temp_.c_str(), target_.c_str()) != 0)
        fail("rename into place", errno);
      else
        temp_.clear();  // it is the target now
    }
    remove_temporary();
  }
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0 && error_.empty()) fail("write", errno);
  discard();
  if (!error_.empty()) throw OutputError(error_);
}

void OutputFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  remove_temporary();
  if (target_fd_ >= 0) {
    close(target_fd_);
    target_fd_ = -1;
  }
}

void OutputFile::remove_temporary() {
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  forget_file(temp_slot_);
  temp_slot_ = -1;
}

void print_to_standard_output(const std::string& text) {
  OutputFile out = OutputFile::standard_output("standard output");
  try {
    out.write(text.data(), text.size());
  } catch (const WriteFailed&) {
  }
  out.commit();
}

std::string follow_links(const std::string& path, const std::string& what) {
  std::string at = path;
  std::vector<char> text(PATH_MAX + 1);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    const ssize_t n = readlink(at.c_str(), text.data(), text.size() - 1);
    if (n < 0) return at;
    const std::string link(text.data(), static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    if ((!link.empty() && link[0] == '/') || slash == std::string::npos)
      at = link;
    else
      at = at.substr(0, slash + 1) + link;
  }
  throw UsageError(what + " " + path + ": " + std::strerror(ELOOP));
}

namespace {

struct Identity {
  bool by_inode = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // a file not there yet: its folder resolved, then its name
};

bool identify(const RunPath& use, Identity& id) {
  struct stat st;
  if (use.path == "-") {
    if (fstat(use.output ? STDOUT_FILENO : STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  } else if (stat(use.path.c_str(), &st) != 0) {
    if (errno != ENOENT || !use.output) return false;
    const std::string target = follow_links(use.path, use.flag);
    char* folder = realpath(folder_of(target).c_str(), nullptr);
    if (!folder) return false;
    id.name = std::string(folder) + "/" + base_of(target);
    std::free(folder);
    return true;
  }
  if (S_ISCHR(st.st_mode)) return false;  // /dev/null and terminals take anything
  id.by_inode = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return true;
}

bool same(const Identity& a, const Identity& b) {
  return a.by_inode ? b.by_inode && a.dev == b.dev && a.ino == b.ino : !b.by_inode && a.name == b.name;
}

std::string describe(const RunPath& use) {
  if (use.path == "-") return use.flag;
  if (use.flag.empty()) return use.path;
  return use.flag + (use.flag.back() == ':' ? "" : " ") + use.path;
}

}  // namespace

void check_distinct_files(const std::vector<RunPath>& paths) {
  std::vector<std::pair<const RunPath*, Identity>> known;
  for (const RunPath& use : paths) {
    Identity id;
    if (use.path.empty() || !identify(use, id)) continue;
    for (const auto& [other, other_id] : known) {
      if (!same(id, other_id) || (!use.output && !other->output)) continue;
      if (use.output && other->output)
        throw UsageError(describe(*other) + " and " + describe(use) +
                         " are the same file: one output would destroy the other");
      const RunPath& input = use.output ? *other : use;
      const RunPath& output = use.output ? use : *other;
      throw UsageError(describe(output) + " is the input " + describe(input) + ": writing it would destroy it");
    }
    known.emplace_back(&use, id);
  }
}

bool same_file(const RunPath& a, const RunPath& b) {
  Identity id_a, id_b;
  return !a.path.empty() && !b.path.empty() && identify(a, id_a) && identify(b, id_b) && same(id_a, id_b);
}

void remove_stale(const std::string& path) {
  const std::string target = follow_links(path, path);
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(target.c_str());
}

}  // namespace sim
