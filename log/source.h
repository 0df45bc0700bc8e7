// Where the logger's bytes come from: a serial port (the device's USB port, a by-id name, the
// simulator's pseudo-terminal), a recorded file, or standard input. All are read the same way,
// with a time limit, and tell apart "nothing yet", "the end of a recording" and "the port has
// gone away" (unplugged, or the simulator ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace logger {

class Source {
 public:
  enum class Status {
    data,  // bytes were read
    idle,  // nothing within the time limit
    end,   // the recording or the pipe is over
    lost,  // the port is gone: unplugged, reset, or the other end of the terminal closed
  };

  // Reads fd; closes it at the end when `owned`. A `recording` (a regular file) holds the
  // stream without the times its lines arrived at.
  Source(int fd, bool owned, bool is_port, std::string name, std::string how, bool recording = false);
  virtual ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Waits up to timeout_ms for bytes; on data, `got` says how many were put in `buffer`.
  Status read(uint8_t* buffer, size_t capacity, size_t& got, int timeout_ms);

  bool is_port() const { return is_port_; }
  // A regular file, by name or on standard input: read at once, its lines have no times.
  bool is_recording() const { return recording_; }
  const std::string& name() const { return name_; }
  // How it was opened: "libserialport", "termios" (the plain POSIX fallback), "file", "pipe".
  const std::string& how() const { return how_; }

 protected:
  int fd_;
  bool owned_;

 private:
  bool is_port_;
  bool recording_;
  std::string name_;
  std::string how_;
};

// Opens `path` for reading: "-" is standard input, a character device is opened as a serial
// port (raw, 115200 baud 8N1, no flow control, DTR raised), anything else is read as a
// recording (or a pipe). Throws sim::UsageError naming the path and the reason. For a port
// that does not exist (yet), `missing` is set and nullptr returned instead, so the log can
// wait for it; a missing recording is an error all the same.
std::unique_ptr<Source> open_source(const std::string& path, bool* missing = nullptr);

// Whether a path that is not there may be a port still to appear: a name under /dev/ (the
// device's /dev/ttyACM0, its /dev/serial/by-id/ name), or a symbolic link whose port has gone
// (the simulator's --pty-link while it restarts). Anything else is a recording.
bool may_be_port(const std::string& path);

// A serial port: libserialport first; where it cannot drive the device (a pseudo-terminal
// has no modem lines), plain POSIX termios. Throws sim::UsageError.
std::unique_ptr<Source> open_port(const std::string& path);

}  // namespace logger
