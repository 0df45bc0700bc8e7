// SCL and SDA of the I2C bus as a Value Change Dump, the way a logic analyser on the two lines
// would record them, for GTKWave, sigrok or PulseView.
//
// Each transaction is drawn with the bit timing of the clock it ran at, in quarter periods:
// START (SDA falls while SCL is high), then per bit SCL low for half a period (SDA changes in
// its middle) and high for the other half, eight data bits MSB first and the acknowledge bit
// (low when the device acknowledged, high when nobody answered), then STOP (SDA rises while
// SCL is high). The drawing takes exactly the bus time the controller charges: one period for
// START, nine per byte, one for STOP. Edges are a quarter period apart (625 ns at 400 kHz),
// the idle bus is high. Times are nanoseconds of virtual time since power-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "board/i2c.h"

namespace sim {

class VcdWriter {
 public:
  using Sink = std::function<void(const char* data, size_t length)>;

  // Writes the header at once; only changes in [from_ns, to_ns] are written after it.
  VcdWriter(Sink sink, uint64_t from_ns, uint64_t to_ns);
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // One transaction as the controller reports it; transactions come in time order.
  void add(const board::I2cTransaction& t);
  // The run ended at `end_ns`: the dump closes at the end of the window or of the run.
  void finish(uint64_t end_ns);

 private:
  void edge(uint64_t t_ns, int signal, bool level);
  void begin_dump();
  void timestamp(uint64_t t_ns);
  void put(const char* text, size_t length);
  void flush();

  Sink sink_;
  uint64_t from_ns_;
  uint64_t to_ns_;
  bool level_[2] = {true, true};  // SCL, SDA: pulled up while idle
  bool dumping_ = false;          // the initial values at from_ns are written
  uint64_t last_ns_ = 0;          // time of the last timestamp written
  std::string buffer_;
};

}  // namespace sim
