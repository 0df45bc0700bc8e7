// The simulated RP2350 board: its clock, ADC, USB device and I2C controller 0, the RAM the
// platform allocates from, and the board's own diagnostics channel (a debug probe's view,
// never the USB serial port or the display).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "board/adc.h"
#include "board/clock.h"
#include "board/i2c.h"
#include "board/usb.h"

namespace board {

class Board {
 public:
  Board() : adc_(clock_), usb_(clock_), i2c_(clock_) {}
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Clock& clock() { return clock_; }
  Adc& adc() { return adc_; }
  UsbDevice& usb() { return usb_; }
  I2cController& i2c() { return i2c_; }

  // Heap memory for the platform (the display kit's frame buffer). A test can make every
  // request fail, as on a board whose RAM is exhausted.
  void* allocate(size_t bytes);
  // Returns memory from allocate(); needs no board (it may run at program exit).
  static void release(void* memory);
  void set_allocation_fails(bool fails) { allocation_fails_ = fails; }

  // Messages for whoever debugs the board; by default they are kept only as a count.
  void set_diagnostics(std::function<void(const char*)> sink) { diagnostics_ = std::move(sink); }
  void diagnose(const char* message);
  uint64_t diagnostics_count() const { return diagnostics_count_; }

  // A fatal platform error: the reason goes to the diagnostics, then the processor stops
  // doing anything but its interrupts until the run ends. Never returns.
  [[noreturn]] void halt(const char* reason);
  bool halted() const { return halted_; }

 private:
  Clock clock_;
  Adc adc_;
  UsbDevice usb_;
  I2cController i2c_;
  bool allocation_fails_ = false;
  bool halted_ = false;
  std::function<void(const char*)> diagnostics_;
  uint64_t diagnostics_count_ = 0;
};

}  // namespace board
