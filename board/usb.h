// The board's USB device controller with its CDC transmit buffer, and the PC at the other end.
//
// The device is serviced every 1000 us (the USB interrupt) and whenever the serial port is
// used. Each service looks at the host: while it is attached with the port open (DTR raised)
// the buffered bytes are offered to it; once the port is closed or the cable gone, whatever
// is still buffered is dropped, so nothing written for one session reaches the next.
//
// A reset of the chip takes the device off the bus: the host sees it go (UsbHost::removed)
// and, once the firmware starts the device again, enumerate anew (UsbHost::enumerated). The
// host's line settings (the CDC line coding's baud rate and the DTR line) reach whoever on the
// chip listens for them, as the USB stack's line-state callback does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/clock.h"
#include "board/usb_descriptors.h"

namespace board {

constexpr uint64_t kUsbServiceIntervalNs = 1000 * kNsPerUs;
constexpr size_t kUsbTxBufferBytes = 256;

// The PC seen from the device.
class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // Enumerated and configured the device.
  virtual bool attached(uint64_t now_ns) = 0;
  // Holds the serial port open (DTR raised).
  virtual bool port_open(uint64_t now_ns) = 0;
  // Both at once, as the device asks them before it offers bytes: attached, and the port
  // open. A host may answer in one look; the answer must be the two questions'.
  virtual bool ready(uint64_t now_ns) { return attached(now_ns) && port_open(now_ns); }
  // Offered bytes the device has sent; returns how many the host took (0 while not reading).
  virtual size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) = 0;
  // The device's question and its offer in one call, as it makes them when nothing is
  // buffered: `ready` is set to ready(now_ns) and, if the host is ready, the bytes are offered
  // as receive() takes them; returns what it took (0 when not ready). A host may answer both
  // in one look; its answers must be those of the two calls.
  virtual size_t offer(const uint8_t* data, size_t length, uint64_t now_ns, bool& ready);
  // The device appeared on the bus and was enumerated (its descriptors read).
  virtual void enumerated(const UsbDescriptors& descriptors, uint64_t now_ns) {
    (void)descriptors;
    (void)now_ns;
  }
  // The device left the bus (the chip was reset or lost its power).
  virtual void removed(uint64_t now_ns) { (void)now_ns; }
  // attached() and port_open() only read the host's state (they poll nothing, call nobody
  // back): asking them can change nothing. The service interrupt then skips its round while
  // the buffer is empty (UsbDevice::tick says why that is safe). Asked once, when the host is
  // connected: the answer holds for as long as it stays connected.
  virtual bool queries_change_nothing() const { return false; }
};

// A host whose attachment, port and reading change at given virtual times.
class ScriptedHost : public UsbHost {
 public:
  struct State {
    bool attached;
    bool port_open;
    bool reading;
  };
  explicit ScriptedHost(State at_power_up) : initial_(at_power_up) {}

  // From `at_ns` on the host is in `state` (changes must be added in time order).
  void change_at(uint64_t at_ns, State state) { changes_.push_back({at_ns, state}); }
  State state_at(uint64_t now_ns) const;

  // Receives every byte the host reads, in order.
  void set_sink(std::function<void(const uint8_t*, size_t)> sink) { sink_ = std::move(sink); }
  const std::vector<uint8_t>& received() const { return received_; }
  void keep_received(bool keep) { keep_ = keep; }

  bool attached(uint64_t now_ns) override { return state_at(now_ns).attached; }
  bool port_open(uint64_t now_ns) override { return state_at(now_ns).port_open; }
  size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) override;
  bool queries_change_nothing() const override { return true; }

 private:
  struct Change {
    uint64_t at_ns;
    State state;
  };
  State initial_;
  std::vector<Change> changes_;
  std::function<void(const uint8_t*, size_t)> sink_;
  std::vector<uint8_t> received_;
  bool keep_ = true;
};

class UsbDevice {
 public:
  explicit UsbDevice(Clock& clock) : clock_(clock) {}

  // The host at the other end of the cable (not owned); none means nothing is plugged in.
  void connect_host(UsbHost* host);

  // Starts the device: it is enumerated by the host, and from now on it is serviced every
  // 1000 us.
  void start();
  bool started() const { return started_; }
  // Reset with the chip: off the bus, buffer dropped, nobody listening to the line state.
  void reset();

  void set_chip_id(uint64_t chip_id) { descriptors_ = UsbDescriptors(chip_id); }
  const UsbDescriptors& descriptors() const { return descriptors_; }

  // The host changed its line settings (SET_LINE_CODING, SET_CONTROL_LINE_STATE); passed on to
  // the listener while the device runs.
  void host_line_state(uint32_t baud, bool dtr);
  using LineStateListener = std::function<void(uint32_t baud, bool dtr)>;
  void set_line_state_listener(LineStateListener listener) { line_listener_ = std::move(listener); }

  // One round of servicing: follow the host's state, move buffered bytes to it.
  void service();

  // Configured by a host that has the port open (as of the last service).
  bool host_ready() const { return ready_; }

  // The CDC transmit buffer.
  size_t tx_free() const { return kUsbTxBufferBytes - tx_count_; }
  size_t tx_pending() const { return tx_count_; }
  // Copies as many bytes as fit; returns how many were taken.
  size_t tx_push(const uint8_t* data, size_t length);
  // Bytes sent at once: tx_push() and, when it took anything, a service() straight after.
  size_t send(const uint8_t* data, size_t length);
  // A write as the serial port starts it: a service(), then, if the host is ready, send().
  // Returns what send() took; 0, with host_ready() false, when the host is not ready.
  size_t service_and_send(const uint8_t* data, size_t length) {
    // The running device's write: nothing buffered, a quiet host, and no more than the ring
    // holds, offered at once (hand_over, and what service_and_send_any does for it). Here, so
    // that the serial port's write has it in line.
    if (length > 0 && length <= kUsbTxBufferBytes && direct() && started_) {
      // The question and the offer in one call to the host (direct() means there is one).
      const size_t taken = host_->offer(data, length, clock_.now_ns(), ready_);
      if (!ready_) return 0;
      if (taken >= length) {
        delivered_ += length;
        return length;
      }
      return keep_rest(data, length, taken);
    }
    return service_and_send_any(data, length);
  }

  uint64_t bytes_delivered() const { return delivered_; }
  uint64_t bytes_discarded() const { return discarded_; }

 private:
  // Nothing buffered and a host that asking changes nothing: send() and service_and_send()
  // may hand bytes over straight from the caller (see hand_over).
  bool direct() const { return tx_count_ == 0 && quiet_host_; }
  // What a push of `data` into the empty ring and the service after it do, with the host's
  // readiness already asked at `now_ns`.
  size_t hand_over(const uint8_t* data, size_t length, uint64_t now_ns);
  // After the host took `taken` of the `n` bytes handed over: those counted as delivered, the
  // rest kept in the ring where it would have been. Returns n.
  size_t keep_rest(const uint8_t* data, size_t n, size_t taken);
  // service_and_send for any write and any state.
  size_t service_and_send_any(const uint8_t* data, size_t length);
  // Asks the host whether it takes bytes at `now_ns` (attached, port open, the device
  // started) and keeps the answer as host_ready(). (Defined here, so that every write's path
  // has it inline.)
  bool ask_host(uint64_t now_ns) {
    ready_ = started_ && host_ && host_->ready(now_ns);
    return ready_;
  }
  // The buffered bytes dropped (the host is gone, or the chip reset).
  void drop_buffered() {
    discarded_ += tx_count_;
    tx_head_ = 0;
    tx_count_ = 0;
  }
  static void tick(void* device);  // the service interrupt
  void wake_tick();                // its rounds run again, if it idled
  int tick_handle_ = -1;           // its periodic work on the clock, once started
  bool tick_parked_ = false;       // idle on the clock while nothing is buffered

  Clock& clock_;
  UsbHost* host_ = nullptr;
  bool quiet_host_ = false;  // a host whose queries change nothing (UsbHost::queries_change_nothing)
  UsbDescriptors descriptors_{0};
  LineStateListener line_listener_;
  bool started_ = false;
  bool ready_ = false;
  uint8_t tx_[kUsbTxBufferBytes] = {};
  size_t tx_head_ = 0;  // oldest byte
  size_t tx_count_ = 0;
  uint64_t delivered_ = 0;
  uint64_t discarded_ = 0;
};

}  // namespace board
