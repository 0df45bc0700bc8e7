// The Wire library on I2C controller 0 of the board.
#include "Wire.h"

#include <cstdio>
#include <cstring>

#include "board_link.h"

TwoWire Wire;

namespace {

// Controller 0 can route SDA to GPIO 0, 4, ..., 28 and SCL to GPIO 1, 5, ..., 29.
bool usable_sda(pin_size_t pin) { return pin <= 28 && pin % 4 == 0; }
bool usable_scl(pin_size_t pin) { return pin <= 29 && pin % 4 == 1; }

[[noreturn]] void refuse_pin(const char* role, pin_size_t pin, bool running) {
  char reason[96];
  std::snprintf(reason, sizeof(reason), "fatal: Wire.set%s(%u): %s", role, static_cast<unsigned>(pin),
                running ? "the bus is running, only the current pin may be set" : "not an I2C0 pin");
  platform::hw().halt(reason);
}

}  // namespace

TwoWire::TwoWire() = default;

bool TwoWire::setSDA(pin_size_t pin) {
  if (pin == sda_) return true;
  if (running_ || !usable_sda(pin)) refuse_pin("SDA", pin, running_);
  sda_ = pin;
  return true;
}

bool TwoWire::setSCL(pin_size_t pin) {
  if (pin == scl_) return true;
  if (running_ || !usable_scl(pin)) refuse_pin("SCL", pin, running_);
  scl_ = pin;
  return true;
}

void TwoWire::begin() {
  if (running_) return;
  running_ = true;
  platform::hw().i2c().set_clock(clock_hz_);
}

void TwoWire::end() { running_ = false; }

void TwoWire::setClock(uint32_t hz) {
  clock_hz_ = hz;
  if (running_) platform::hw().i2c().set_clock(hz);
}

void TwoWire::beginTransmission(uint8_t address) {
  address_ = address;
  length_ = 0;
  transmitting_ = true;
}

size_t TwoWire::write(uint8_t byte) {
  if (!transmitting_ || length_ == kBufferSize) return 0;
  buffer_[length_++] = byte;
  return 1;
}

size_t TwoWire::write(const uint8_t* data, size_t length) {
  // As many bytes as the buffer has room for, in one copy (a frame is 1 KiB of these).
  if (!transmitting_) return 0;
  const size_t n = length < kBufferSize - length_ ? length : kBufferSize - length_;
  if (n) std::memcpy(buffer_ + length_, data, n);
  length_ += n;
  return n;
}

uint8_t TwoWire::endTransmission(bool) {
  // Every transaction ends with STOP; a repeated start is never needed for writes.
  const size_t length = length_;
  transmitting_ = false;
  length_ = 0;
  if (!running_) return 4;
  return static_cast<uint8_t>(platform::hw().i2c().write(address_, buffer_, length));
}

void TwoWire::transmit_chunks(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
  if (chunk == 0 || length == 0) return;
  if (chunk >= kBufferSize) {
    // Parts the buffer cuts short, the way write() cuts them.
    for (size_t sent = 0; sent < length; sent += chunk) {
      beginTransmission(address);
      write(first);
      write(data + sent, length - sent < chunk ? length - sent : chunk);
      endTransmission();
    }
    return;
  }
  // Every part fits the buffer behind `first`, so each transaction is `first` and the whole
  // part: the controller takes them straight from `data`, without each part being copied
  // into the buffer first. The buffer's contents are never read after endTransmission(), so
  // only the state the last transaction leaves is set here.
  address_ = address;
  transmitting_ = false;
  length_ = 0;
  if (running_) platform::hw().i2c().write_chunks(address, first, data, length, chunk);
}
