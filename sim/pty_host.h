// The USB serial port as a pseudo-terminal: whatever program opens the terminal's path is
// the PC with the port open, as a terminal program on a real host would be.
//
// The host counts as attached all the time and as having the port open while a client holds
// the terminal open (the master reports hang-up while nobody does; it is looked at on every
// USB service). Bytes the device sends go to the client without blocking; when the client
// stops reading, the kernel's buffer fills and the device sees a host that does not take
// data. Bytes still queued when the client closes are dropped, as the device drops its
// buffer, so the next client starts with what is sent from then on. (They are dropped at the
// next USB service: a client that opens the terminal and reads in the instant between may
// still be handed them, where a real host's port would start empty.) Bytes the client types
// are read and ignored (the firmware reads nothing).
//
// The port comes and goes with the device: when the device leaves the bus (a reset or a
// power loss) the terminal is closed, so a client sees a hang-up, and when the device is
// enumerated again a new terminal appears. A symbolic link (by default the name udev gives
// the port under /dev/serial/by-id/) points at the current terminal while there is one, and
// is removed at the end.
//
// The link is only ever made where nothing is, or over a dangling link (one whose target is
// gone, such as the link of a run that was killed): a link to anything that is there (a
// user's file, another run's terminal) or any other file is refused before the run and left
// as it was. Once made, the link is replaced and removed only while it still points at this
// run's terminal: should another run take the name while the device is off the bus, the
// link stays the other run's. Runs in one folder make and check their links one at a time
// (a lock on the folder), so two runs asking for the same name at once cannot both have it.
//
// Clients and line settings are watched by event, so that nothing a client does is missed
// however briefly it holds the port: every open and close of the terminal is kept (inotify)
// until read, and so is every change of the settings (tcsetattr), as a mark on the master in
// packet mode (the terminal carries EXTPROC for that). They are read at every USB service: a
// client that opens the port, sets 1200 baud and closes it again between two services (as
// upload tools do, within a millisecond), or a client that closes as the next one opens, is
// seen as it happened; its baud rate is the terminal's setting as it is now. A change is
// passed on as the host's line coding, closing the port as DTR going low. So a client that
// sets 1200 baud and closes the port makes the boot-loader touch, also while the firmware is
// halted (the USB service goes on) or the run waits for a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "board/usb.h"

namespace sim {

class PtyHost : public board::UsbHost {
 public:
  // Creates the pseudo-terminal, raw (no CR or LF translation, no echo), and the link to it
  // (none if `link` is empty); throws UsageError, the link refused as described above. With
  // `wait_for_client`, every enumeration waits (in wall-clock time, virtual time held) until
  // a client has opened the terminal.
  explicit PtyHost(std::string link = {}, bool wait_for_client = false);
  ~PtyHost() override;
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;

  // The current terminal ("" while the device is off the bus) and the link.
  const std::string& path() const { return path_; }
  const std::string& link() const { return link_; }
  // Whether the link points at the current terminal (false once another run took the name).
  bool link_kept() const { return !last_target_.empty(); }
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
  // Makes the link at the start of the run (throws UsageError if it is refused).
  void claim_link();
  // Makes the link where nothing is or over a dangling link; false with the reason if not.
  bool make_link(std::string* refusal);
  // Points the link at the new terminal, unless another run has the name now.
  void update_link();
  void remove_link();
  void drop_queued();
  uint32_t client_baud() const;
  // Reads what happened since the last look into seen_: opens and closes of the terminal, and
  // what the master holds (typed bytes, ignored, and the marks of packet mode).
  void take_events();
  bool client_holds() const;

  int master_ = -1;
  std::string path_;
  std::string link_;
  std::string last_target_;  // what our link points at; "" while there is none
  int link_cleanup_slot_ = -1;
  bool wait_for_client_ = false;
  bool open_ = false;
  uint32_t baud_ = 0;  // as last told to the device (0: not yet)
  // What clients did, read and not yet told to the device by port_open().
  struct Seen {
    bool opened = false;
    bool settings = false;  // changed them
    int depth = 0;          // opens less closes, in the order they came
    int lowest = 0;         // the least depth on the way
  };
  Seen seen_;
  int watch_ = -1;  // the terminal's opens and closes (inotify)
  std::function<void(const uint8_t*, size_t)> sink_;
  std::function<void(uint32_t, bool)> line_state_;
  std::function<void(const std::string&)> new_terminal_;
  std::function<void()> waited_;
};

}  // namespace sim
