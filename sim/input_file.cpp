// Bounded reading of input files.
#include "sim/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/error.h"

namespace sim {

namespace {

// Owns one open file descriptor. The destructor closes it, so the throws in read_input_file() need
// no cleanup of their own; a failed open leaves -1, which is not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_input_file(const std::string& path, const std::string& name, const InputLimits& limits) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw UsageError(name + ": cannot read: " + std::strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) throw UsageError(name + ": cannot read: " + std::strerror(errno));
  // Opening a directory read-only succeeds, so it is turned away here, before the first read.
  if (S_ISDIR(st.st_mode)) throw UsageError(name + ": cannot read: " + std::strerror(EISDIR));
  std::string data;
  std::vector<char> chunk(1 << 16);
  size_t line = 1;
  size_t line_bytes = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A failure before the first byte counts as a file that cannot be read; a later one names
      // how far reading got.
      if (data.empty()) throw UsageError(name + ": cannot read: " + std::strerror(errno));
      throw UsageError(name + ": read error after " + std::to_string(data.size()) + " bytes: " + std::strerror(errno));
    }
    if (n == 0) break;
    // Checked before the append, so `data` never outgrows the limit; a file of exactly max_bytes
    // passes.
    if (data.size() + static_cast<size_t>(n) > limits.max_bytes)
      throw UsageError(name + ": more than " + std::to_string(limits.max_bytes) + " bytes, too large for " +
                       limits.holds);
    // The line counters live outside the read loop, so a line spanning two chunks is measured
    // whole. With a limit of 3, "abc" passes and "abcd" throws at the d, without waiting for its
    // LF.
    if (limits.max_line_bytes) {
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[static_cast<size_t>(i)] == '\n') {
          ++line;
          line_bytes = 0;
        } else if (++line_bytes > limits.max_line_bytes) {
          throw UsageError(name + ":" + std::to_string(line) + ": line longer than " +
                           std::to_string(limits.max_line_bytes) + " bytes, not " + limits.holds);
        }
      }
    }
    data.append(chunk.data(), static_cast<size_t>(n));
  }
  return data;
}

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
  return text;
}

}  // namespace sim
