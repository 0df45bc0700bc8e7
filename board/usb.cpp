// USB device servicing and the scripted host.
#include "board/usb.h"

#include <algorithm>
#include <cstring>

namespace board {

ScriptedHost::State ScriptedHost::state_at(uint64_t now_ns) const {
  State state = initial_;
  for (const Change& change : changes_) {
    if (change.at_ns > now_ns) break;
    state = change.state;
  }
  return state;
}

size_t UsbHost::offer(const uint8_t* data, size_t length, uint64_t now_ns, bool& ready) {
  ready = this->ready(now_ns);
  return ready ? receive(data, length, now_ns) : 0;
}

size_t ScriptedHost::receive(const uint8_t* data, size_t length, uint64_t now_ns) {
  const State state = state_at(now_ns);
  if (!state.attached || !state.port_open || !state.reading) return 0;
  if (keep_) received_.insert(received_.end(), data, data + length);
  if (sink_) sink_(data, length);
  return length;
}

void UsbDevice::start() {
  if (started_) return;
  started_ = true;
  if (host_) host_->enumerated(descriptors_, clock_.now_ns());
  service();
  // The service interrupt: every 1000 us from now on, as periodic work of the clock.
  tick_handle_ = clock_.add_periodic(clock_.now_ns() + kUsbServiceIntervalNs, kUsbServiceIntervalNs, &UsbDevice::tick, this);
}

void UsbDevice::tick(void* device) {
  UsbDevice& usb = *static_cast<UsbDevice*>(device);
  // With nothing buffered a round only refreshes ready_: nothing is handed over or dropped.
  // ready_ is read only right after a service of its own (the serial port services before
  // every look), so rounds left out are never seen, provided asking the host changes nothing
  // either (a pseudo-terminal's host polls its client when asked: its rounds all run). The
  // interrupt then idles on the clock until bytes are buffered again (tx_push wakes it), and
  // the clock keeps its rounds' times and places meanwhile.
  if (usb.tx_count_ == 0 && usb.quiet_host_) {
    usb.clock_.park_periodic(usb.tick_handle_);
    usb.tick_parked_ = true;
    return;
  }
  usb.service();
}

void UsbDevice::wake_tick() {
  if (!tick_parked_) return;
  tick_parked_ = false;
  clock_.wake_periodic(tick_handle_);
}

void UsbDevice::connect_host(UsbHost* host) {
  host_ = host;
  quiet_host_ = host && host->queries_change_nothing();
  wake_tick();  // a host that must be asked every round may come with it
}

void UsbDevice::reset() {
  clock_.cancel_periodic(tick_handle_);  // the service interrupt stops with the chip
  tick_handle_ = -1;
  tick_parked_ = false;
  line_listener_ = nullptr;
  drop_buffered();
  ready_ = false;
  if (started_ && host_) host_->removed(clock_.now_ns());
  started_ = false;
}

void UsbDevice::host_line_state(uint32_t baud, bool dtr) {
  if (started_ && line_listener_) line_listener_(baud, dtr);
}

void UsbDevice::service() {
  const uint64_t now = clock_.now_ns();
  if (!ask_host(now)) {
    drop_buffered();
    return;
  }
  // Hand over the buffered bytes in at most two contiguous runs of the ring.
  while (tx_count_ > 0) {
    const size_t run = std::min(tx_count_, kUsbTxBufferBytes - tx_head_);
    const size_t taken = std::min(run, host_->receive(tx_ + tx_head_, run, now));
    tx_head_ = (tx_head_ + taken) % kUsbTxBufferBytes;
    tx_count_ -= taken;
    delivered_ += taken;
    if (taken < run) break;
  }
  if (tx_count_ == 0) tx_head_ = 0;
}

size_t UsbDevice::tx_push(const uint8_t* data, size_t length) {
  const size_t n = std::min(length, tx_free());
  if (n == 0) return 0;
  // Into the ring at its end, in at most two copies (the second from the ring's start).
  const size_t end = (tx_head_ + tx_count_) % kUsbTxBufferBytes;
  const size_t first = std::min(n, kUsbTxBufferBytes - end);
  std::memcpy(tx_ + end, data, first);
  std::memcpy(tx_, data + first, n - first);
  tx_count_ += n;
  wake_tick();  // bytes to hand over: the service interrupt's rounds count again
  return n;
}

size_t UsbDevice::hand_over(const uint8_t* data, size_t length, uint64_t now_ns) {
  // The bytes would be copied to the ring's start and offered from there at once, in one run:
  // they are offered straight from the caller instead, and only what the host leaves is
  // copied, to where it would have been in the ring. Also left out: waking the service
  // interrupt when nothing is left for it (its round would find the buffer empty and idle
  // again, and asking the host changes nothing).
  const size_t n = std::min(length, kUsbTxBufferBytes);
  if (!ready_) {
    discarded_ += n;
    return n;
  }
  return keep_rest(data, n, std::min(n, host_->receive(data, n, now_ns)));
}

size_t UsbDevice::keep_rest(const uint8_t* data, size_t n, size_t taken) {
  delivered_ += taken;
  if (taken < n) {
    std::memcpy(tx_ + taken, data + taken, n - taken);
    tx_head_ = taken;
    tx_count_ = n - taken;
    wake_tick();
  }
  return n;
}

size_t UsbDevice::send(const uint8_t* data, size_t length) {
  if (length > 0 && direct()) {
    const uint64_t now = clock_.now_ns();
    ask_host(now);
    return hand_over(data, length, now);
  }
  const size_t n = tx_push(data, length);
  if (n > 0) service();
  return n;
}

size_t UsbDevice::service_and_send_any(const uint8_t* data, size_t length) {
  if (length > 0 && direct()) {
    // With nothing buffered the first service only asks the host. The service after the push
    // would ask again at the same instant with nothing run in between (no bytes were handed
    // over): the same answer, asked once.
    const uint64_t now = clock_.now_ns();
    return ask_host(now) ? hand_over(data, length, now) : 0;
  }
  service();
  return ready_ ? send(data, length) : 0;
}

}  // namespace board
