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
//
// The port comes and goes with the device: when the device leaves the bus (a reset or a
// power loss) the terminal is closed, so a client sees a hang-up, and when the device is
// enumerated again a new terminal appears. A symbolic link (by default the name udev gives
// the port under /dev/serial/by-id/) always points at the current terminal while there is
// one, and is removed at the end.
//
// Line settings: a client's baud rate is looked at every 50 ms of wall-clock time (never per
// USB service) and when it closes the port; a change is passed on as the host's line coding,
// and closing the port as DTR going low. So a client that sets 1200 baud and closes the port
// makes the boot-loader touch, as upload tools do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "board/usb.h"

namespace sim {

class PtyHost : public board::UsbHost {
 public:
  // Creates the pseudo-terminal, raw (no CR or LF translation, no echo), and the link to it
  // (none if `link` is empty); throws UsageError. With `wait_for_client`, every enumeration
  // waits (in wall-clock time, virtual time held) until a client has opened the terminal.
  explicit PtyHost(std::string link = {}, bool wait_for_client = false);
  ~PtyHost() override;
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;

  // The current terminal ("" while the device is off the bus) and the link.
  const std::string& path() const { return path_; }
  const std::string& link() const { return link_; }
  // Receives every byte a client was given, in order.
  void set_sink(std::function<void(const uint8_t*, size_t)> sink) { sink_ = std::move(sink); }
  // The client's line settings as the device should learn them (baud rate, DTR).
  void on_line_state(std::function<void(uint32_t baud, bool dtr)> listener) { line_state_ = std::move(listener); }
  // A new terminal after the device came back, with its path.
  void on_new_terminal(std::function<void(const std::string&)> listener) { new_terminal_ = std::move(listener); }
  // Called after waiting for a client, with nothing: whoever paces against the wall clock
  // starts counting afresh.
  void on_waited(std::function<void()> listener) { waited_ = std::move(listener); }

  bool attached(uint64_t now_ns) override;
  bool port_open(uint64_t now_ns) override;
  size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) override;
  void enumerated(const board::UsbDescriptors& descriptors, uint64_t now_ns) override;
  void removed(uint64_t now_ns) override;

 private:
  void create();
  void close_terminal();
  void update_link();
  void remove_link();
  void drop_queued();
  uint32_t client_baud() const;
  void check_baud();

  int master_ = -1;
  std::string path_;
  std::string link_;
  std::string last_target_;  // what our link points at; "" while there is none
  bool wait_for_client_ = false;
  bool open_ = false;
  uint32_t baud_ = 0;  // as last told to the device (0: not yet)
  std::chrono::steady_clock::time_point next_baud_check_{};
  std::function<void(const uint8_t*, size_t)> sink_;
  std::function<void(uint32_t, bool)> line_state_;
  std::function<void(const std::string&)> new_terminal_;
  std::function<void()> waited_;
};

}  // namespace sim
