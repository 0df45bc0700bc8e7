// The simulated RP2350 board: its clock, ADC, USB device and I2C controller 0, the RAM the
// platform allocates from, the board's own diagnostics channel (a debug probe's view, never
// the USB serial port or the display), and its power: the supply can go away and come back,
// and the chip can restart into its USB boot loader.
//
// Power and resets. When the supply goes away every piece of the board returns to its reset
// state: the RAM the platform allocated is gone, the I2C controller's clock divider is back at
// 100 kHz, the USB device is off the bus (the host sees the port vanish) and every device on
// the I2C bus (the panel: dark, its RAM cleared) is reset, since it hangs on the same 3.3 V
// rail. The ADC holds nothing that outlives a conversion; what drives its inputs is outside the
// board and carries on. Virtual time runs on. A restart into the boot loader resets the chip
// the same way but leaves the supply on, so the devices on the bus keep what they had (the
// panel goes on showing its last picture). Whatever runs on the chip when either happens is
// ended by board::Stop; the runner's caller looks at power() to tell which it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/adc.h"
#include "board/clock.h"
#include "board/i2c.h"
#include "board/usb.h"

namespace board {

class Board {
 public:
  Board() : adc_(clock_), usb_(clock_), i2c_(clock_) { usb_.set_chip_id(kDefaultChipId); }
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Clock& clock() { return clock_; }
  Adc& adc() { return adc_; }
  UsbDevice& usb() { return usb_; }
  I2cController& i2c() { return i2c_; }

  // Heap memory for the platform (the display kit's frame buffer), part of the board's RAM:
  // it lasts until the power goes (or the chip restarts) and is never handed back before, as
  // on the device. A test can make every request fail, as on a board whose RAM is exhausted.
  void* allocate(size_t bytes);
  void set_allocation_fails(bool fails) { allocation_fails_ = fails; }
  size_t allocations() const { return allocations_.size(); }

  // The chip's 64-bit unique ID (the USB serial number shows it in hexadecimal).
  static constexpr uint64_t kDefaultChipId = 0xE6614C311B7A2D35ULL;
  void set_chip_id(uint64_t id) { usb_.set_chip_id(id); }

  enum class Power : uint8_t { on, off, boot_loader };
  Power power() const { return power_; }
  // The supply goes away: every piece back to its reset state (see above), then board::Stop
  // ends whatever runs on the chip. Also from the boot loader.
  [[noreturn]] void power_off();
  // The supply is back: the chip starts from reset (the runner then starts the firmware).
  void power_on();
  // The chip restarts into its USB boot loader: reset as above with the supply kept on, then
  // board::Stop. In the boot loader the CDC port is gone; only a power cycle brings the
  // firmware back.
  [[noreturn]] void restart_into_boot_loader();
  // Times the chip has started from reset: 1 after the first power-up.
  uint64_t power_ups() const { return power_ups_; }
  // Power losses and restarts so far (each ended whatever ran with board::Stop).
  uint64_t resets() const { return resets_; }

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
  void reset_chip();
  // Every allocation handed back: the RAM's content is gone.
  void release_ram();

  bool allocation_fails_ = false;
  bool halted_ = false;
  std::vector<void*> allocations_;
  Power power_ = Power::on;
  uint64_t power_ups_ = 1;
  uint64_t resets_ = 0;
  std::function<void(const char*)> diagnostics_;
  uint64_t diagnostics_count_ = 0;
};

}  // namespace board
