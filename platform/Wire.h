// I2C controller 0 as the Wire library presents it: write transactions only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Arduino.h"

class TwoWire : public arduino::Print {
 public:
  TwoWire();

  // Pin assignment: before begin() SDA may be any of GPIO 0, 4, 8, ..., 28 and SCL any of
  // GPIO 1, 5, 9, ..., 29; once the bus runs only the current pin. Anything else is a fatal
  // platform error.
  bool setSDA(pin_size_t pin);
  bool setSCL(pin_size_t pin);

  // Starts the controller as bus master at the stored clock; later calls do nothing.
  void begin();
  void end();
  // Stores the bus clock and applies it at once while the bus runs.
  void setClock(uint32_t hz);

  void beginTransmission(uint8_t address);
  void beginTransmission(int address) { beginTransmission(static_cast<uint8_t>(address)); }
  using Print::write;
  size_t write(uint8_t byte) override;
  size_t write(const uint8_t* data, size_t length) override;
  // Integer literals such as write(0x00) mean one byte, not a string.
  size_t write(int byte) { return write(static_cast<uint8_t>(byte)); }
  size_t write(unsigned int byte) { return write(static_cast<uint8_t>(byte)); }
  size_t write(long byte) { return write(static_cast<uint8_t>(byte)); }
  size_t write(unsigned long byte) { return write(static_cast<uint8_t>(byte)); }
  // Sends the queued bytes as one transaction ended by STOP. 0: acknowledged; 2: address not
  // acknowledged; 3: data not acknowledged; 4: the bus is not running.
  uint8_t endTransmission(bool sendStop = true);

  // The display kit's frame transfer: `data` as transactions to `address`, each the byte
  // `first` and then the next `chunk` bytes (the last one what is left), exactly as
  // beginTransmission(), write(first), write(part) and endTransmission() for each part would
  // send them. Results are not reported; a chunk of 0 sends nothing.
  void transmit_chunks(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk);

  static constexpr size_t kBufferSize = 256;

 private:
  pin_size_t sda_ = 4;
  pin_size_t scl_ = 5;
  uint32_t clock_hz_ = 100000;
  bool running_ = false;
  bool transmitting_ = false;
  uint8_t address_ = 0;
  uint8_t buffer_[kBufferSize] = {};
  size_t length_ = 0;
};

extern TwoWire Wire;
