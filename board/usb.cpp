// USB device servicing and the scripted host.
#include "board/usb.h"

#include <algorithm>

namespace board {

ScriptedHost::State ScriptedHost::state_at(uint64_t now_ns) const {
  State state = initial_;
  for (const Change& change : changes_) {
    if (change.at_ns > now_ns) break;
    state = change.state;
  }
  return state;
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

void UsbDevice::tick(void* device) { static_cast<UsbDevice*>(device)->service(); }

void UsbDevice::reset() {
  clock_.cancel_periodic(tick_handle_);  // the service interrupt stops with the chip
  tick_handle_ = -1;
  line_listener_ = nullptr;
  discarded_ += tx_count_;
  tx_head_ = 0;
  tx_count_ = 0;
  ready_ = false;
  if (started_ && host_) host_->removed(clock_.now_ns());
  started_ = false;
}

void UsbDevice::host_line_state(uint32_t baud, bool dtr) {
  if (started_ && line_listener_) line_listener_(baud, dtr);
}

void UsbDevice::service() {
  const uint64_t now = clock_.now_ns();
  ready_ = started_ && host_ && host_->attached(now) && host_->port_open(now);
  if (!ready_) {
    discarded_ += tx_count_;
    tx_head_ = 0;
    tx_count_ = 0;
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
  for (size_t i = 0; i < n; ++i) tx_[(tx_head_ + tx_count_ + i) % kUsbTxBufferBytes] = data[i];
  tx_count_ += n;
  return n;
}

}  // namespace board
