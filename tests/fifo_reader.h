// The serial stream of a run read from a FIFO as it comes: a test acts once the run has got to
// a given point (a text has arrived) instead of after a guessed time, then reads the stream to
// its end so that the writer never blocks. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

class FifoReader {
 public:
  // Makes the FIFO at `path` (replacing whatever is there) and opens its reading end.
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    std::remove(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) close(fd_);
    std::remove(path_.c_str());
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& seen() const { return seen_; }
  // Reads until `text` has arrived (true), the writer has gone or nothing came for `limit_ms`.
  bool wait_for(const std::string& text, int limit_ms) {
    while (seen_.find(text) == std::string::npos)
      if (!read_some(limit_ms)) return false;
    return true;
  }
  // Reads until the writer has gone (or nothing came for `limit_ms`).
  void drain(int limit_ms) {
    while (read_some(limit_ms)) {
    }
  }

 private:
  // False once the writer is gone or nothing arrived in time.
  bool read_some(int limit_ms) {
    pollfd p = {fd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, limit_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n > 0) seen_.append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  }

  std::string path_;
  int fd_ = -1;
  std::string seen_;
};
