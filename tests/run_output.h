// Watching a running simulator from a test without guessing at times: an output of the run
// given as a pseudo-terminal (where the program writes each line as it comes), and an input
// that never ends, which counts how much of it the program took.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace run_output {

// A pseudo-terminal whose path is handed to the simulator as an output file (--csv PATH, say):
// every line the run writes there can be waited for as it arrives.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    // Held open here, so that the terminal stays up before and after the run has it; raw, so
    // that it passes the bytes as they were written.
    follower_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (follower_ >= 0 && tcgetattr(follower_, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(follower_, TCSANOW, &raw);
    }
  }
  ~Terminal() {
    if (follower_ >= 0) close(follower_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return follower_ >= 0; }
  const std::string& path() const { return path_; }
  const std::string& received() const { return received_; }

  // Reads until `text` has arrived; false if it has not within `limit` (a bound for a run that
  // is stuck, far beyond what a busy machine needs).
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n > 0) received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int master_ = -1;
  int follower_ = -1;
  std::string path_;
  std::string received_;
};

// A FIFO that is fed `pattern` over and over while it exists, for as long as a reader takes it
// (up to `most` bytes, then it ends); taken() says how many bytes the reader had.
class EndlessInput {
 public:
  EndlessInput(std::string path, std::string pattern, size_t most)
      : path_(std::move(path)), most_(most) {
    // Written a block at a time: the pattern repeated, whole.
    while (pattern_.size() < (1u << 16)) pattern_ += pattern;
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    // Open for reading too: the open does not wait for a reader, and the pipe lives until the
    // reader has come and gone.
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) writer_ = std::thread([this] { feed(); });
  }
  ~EndlessInput() {
    stop();
    unlink(path_.c_str());
  }
  EndlessInput(const EndlessInput&) = delete;
  EndlessInput& operator=(const EndlessInput&) = delete;

  bool ok() const { return writer_.joinable(); }
  // Once the reader is gone: the bytes it read.
  size_t taken() {
    stop();
    return taken_;
  }

 private:
  void feed() {
    size_t at = 0;
    while (!stopping_ && written_ < most_) {
      const size_t want = std::min(pattern_.size() - at, most_ - written_);
      const ssize_t n = write(fd_, pattern_.data() + at, want);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % pattern_.size();
      } else {
        pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 20);  // full: the reader takes no more, or has gone (then `stopping_` comes)
      }
    }
    if (written_ >= most_) {
      // The end of the input: a reader that takes it all sees it end, and so ends too.
      close(fd_);
      fd_ = -1;
    }
  }
  void stop() {
    if (!writer_.joinable()) return;
    stopping_ = true;
    writer_.join();
    taken_ = written_;
    if (fd_ >= 0) {
      int left = 0;
      ioctl(fd_, FIONREAD, &left);
      taken_ -= static_cast<size_t>(left);
      close(fd_);
    }
  }

  std::string path_, pattern_;  // (the pattern repeated to a block)
  size_t most_;
  int fd_ = -1;
  std::thread writer_;
  std::atomic<bool> stopping_{false};
  size_t written_ = 0;
  size_t taken_ = 0;
};

}  // namespace run_output
