// The USB CDC serial port on the board's USB device.
#include "SerialUSB.h"

#include <algorithm>

#include "board_link.h"

arduino::SerialUSB Serial;

namespace arduino {

namespace {
constexpr uint64_t kWriteTimeoutNs = 1000000 * board::kNsPerUs;
}

void SerialUSB::begin(unsigned long) {
  // The rate means nothing on USB; the port runs as soon as the device does. Starting it
  // again changes nothing once it runs.
  board::Board& hw = platform::hw();
  if (hw.usb().started()) return;
  hw.usb().start();
  gave_up_ = false;
  last_progress_ns_ = hw.clock().now_ns();
}

SerialUSB::operator bool() {
  board::UsbDevice& usb = platform::hw().usb();
  usb.service();
  return usb.host_ready();
}

int SerialUSB::availableForWrite() {
  board::UsbDevice& usb = platform::hw().usb();
  usb.service();
  return usb.host_ready() ? static_cast<int>(usb.tx_free()) : 0;
}

void SerialUSB::flush() { platform::hw().usb().service(); }

size_t SerialUSB::write(uint8_t byte) { return write(&byte, 1); }

size_t SerialUSB::write(const uint8_t* buffer, size_t size) {
  if (gave_up_) return write_after_give_up(buffer, size);
  board::Board& hw = platform::hw();
  // The service before the write and the first bytes sent, in one call to the device.
  const size_t written = hw.usb().service_and_send(buffer, size);
  if (written > 0) {
    last_progress_ns_ = hw.clock().now_ns();
    if (written == size) return written;  // the host took it all at once, as it mostly does
  } else if (!hw.usb().host_ready()) {
    return 0;  // nobody listening: dropped, nothing queued
  }
  return wait_for_room(buffer, size, written);
}

size_t SerialUSB::write_after_give_up(const uint8_t* buffer, size_t size) {
  board::UsbDevice& usb = platform::hw().usb();
  usb.service();
  if (!usb.host_ready()) return 0;
  if (usb.tx_free() == 0) return 0;  // the host still has not taken anything
  gave_up_ = false;
  return wait_for_room(buffer, size, 0);
}

size_t SerialUSB::wait_for_room(const uint8_t* buffer, size_t size, size_t written) {
  board::Board& hw = platform::hw();
  board::UsbDevice& usb = hw.usb();
  board::Clock& clock = hw.clock();
  while (written < size) {
    const size_t taken = usb.send(buffer + written, size - written);  // flushed at once
    if (taken > 0) {
      written += taken;
      last_progress_ns_ = clock.now_ns();
      continue;
    }
    // Buffer full: wait for the host, servicing USB meanwhile.
    if (clock.now_ns() - last_progress_ns_ >= kWriteTimeoutNs) {
      gave_up_ = true;
      break;
    }
    const uint64_t next_tick = clock.now_ns() + board::kUsbServiceIntervalNs;
    clock.advance_to(std::min(next_tick, last_progress_ns_ + kWriteTimeoutNs));
    usb.service();
    if (!usb.host_ready()) break;  // the host went away
  }
  return written;
}

}  // namespace arduino
