// The USB CDC serial port of the board.
//
// Delivery: while no host has the port open, every write returns 0 at once and the bytes are
// dropped. While a host has it open, bytes go into the 256-byte transmit buffer and are sent
// at once; a full buffer makes the write wait for room, giving up when the host goes away or
// one second after any write last got bytes in. After such a give-up writes return 0 at once
// until the host has taken something from the buffer again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Print.h"

namespace arduino {

class SerialUSB : public Print {
 public:
  void begin(unsigned long baud = 115200);
  void end() {}
  using Print::write;
  size_t write(uint8_t byte) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  int availableForWrite() override;
  void flush() override;
  // The device only sends: nothing the host writes is read.
  int available() { return 0; }
  int read() { return -1; }
  int peek() { return -1; }
  // True while a host has the port open.
  explicit operator bool();

 private:
  // A write the host did not take whole at once: the first bytes (`written`) are in, the
  // rest waits for room.
  [[gnu::noinline]] size_t wait_for_room(const uint8_t* buffer, size_t size, size_t written);
  // A write after a give-up: only once the host has taken something is there room again.
  [[gnu::noinline]] size_t write_after_give_up(const uint8_t* buffer, size_t size);
  bool gave_up_ = false;
  uint64_t last_progress_ns_ = 0;
};

}  // namespace arduino

extern arduino::SerialUSB Serial;
