// The USB serial port as a pseudo-terminal: whatever program opens the terminal's path is
// the PC with the port open, as a terminal program on a real host would be.
//
// The host counts as attached all the time and as having the port open while a client holds
// the terminal open (the master reports hang-up while nobody does; it is looked at on every
// USB service). Bytes the device sends go to the client without blocking; when the client
// stops reading, the kernel's buffer fills and the device sees a host that does not take
// data. Bytes still queued when the client closes are dropped, as the device drops its
// buffer, so the next client starts with what is sent from then on. Bytes the client types
// are read and ignored (the firmware reads nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "board/usb.h"

namespace sim {

class PtyHost : public board::UsbHost {
 public:
  // Creates the pseudo-terminal, raw (no CR or LF translation, no echo); throws UsageError.
  PtyHost();
  ~PtyHost() override;
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;

  const std::string& path() const { return path_; }
  // Receives every byte a client was given, in order.
  void set_sink(std::function<void(const uint8_t*, size_t)> sink) { sink_ = std::move(sink); }

  bool attached(uint64_t now_ns) override;
  bool port_open(uint64_t now_ns) override;
  size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) override;

 private:
  void drop_queued();

  int master_ = -1;
  std::string path_;
  bool open_ = false;
  std::function<void(const uint8_t*, size_t)> sink_;
};

}  // namespace sim
