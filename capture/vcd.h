// SCL and SDA of the I2C bus as a Value Change Dump, the way a logic analyser on the two lines
// would record them, for GTKWave, sigrok or PulseView.
//
// Each transaction is drawn with the bit timing of the clock it ran at. A bit period starts
// with SCL falling and SDA taking the bit's level; SCL rises after its low time, which is the
// half period rounded up to a whole 100 ns (at 400 kHz 1.3 us low and 1.2 us high, the low
// time fast-mode I2C asks for; at 100 kHz 5 us each). START is a period with SCL high in which
// SDA falls after the low time; then eight data bits MSB first and the acknowledge bit (low
// when the device acknowledged, high when nobody answered) for each byte; STOP is a period
// with SDA low in which SCL rises after the low time and SDA rises at its end. The drawing
// takes exactly the bus time the controller charges: one period for START, nine per byte, one
// for STOP. The idle bus is high. A transaction cut before its STOP (the power lost, the run
// ended) is drawn up to the instant of the cut.
//
// The timescale is the coarsest of 1 ns, 10 ns, ..., 1 s that places every edge exactly: it
// divides the period and the low time of every bus clock the capture is drawn for and, as
// checked for each transaction, its start. At the board's 100 kHz and 400 kHz that is 100 ns,
// so a decoder such as sigrok's samples at 10 MHz rather than 1 GHz.
// Times are virtual time since power-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/i2c.h"

namespace sim {

// The bus clocks of the board's I2C modes that the display kit uses: 100 kHz and 400 kHz.
const std::vector<uint32_t>& board_bus_clocks();

// How long SCL is low in each bit period at a clock: the half period rounded up to a whole
// 100 ns, or the half period itself if that would leave no high time.
uint64_t vcd_scl_low_ns(uint32_t clock_hz);
// The coarsest timescale (1 ns times a power of ten, at most 1 s) that divides the period and
// the low time of each clock; 1 ns if a period is not a whole number of nanoseconds.
uint64_t vcd_timescale_ns(const std::vector<uint32_t>& clocks_hz);

// About how many bytes a capture of the device's traffic from `from_ns` to `to_ns` takes (one
// frame of 1102 bus bytes at 400 kHz per measurement cycle of about 76 ms: about 3.7 MB a
// second).
uint64_t vcd_estimated_bytes(uint64_t from_ns, uint64_t to_ns);
// A warning for a capture estimated above 1 GB, with what keeps it small; empty otherwise.
std::string vcd_size_warning(uint64_t from_ns, uint64_t to_ns);

class VcdWriter {
 public:
  using Sink = std::function<void(const char* data, size_t length)>;

  // Writes the header at once; only changes in [from_ns, to_ns] are written after it. The
  // capture is drawn for the given bus clocks (they choose the timescale).
  VcdWriter(Sink sink, uint64_t from_ns, uint64_t to_ns, const std::vector<uint32_t>& clocks_hz = board_bus_clocks());
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  uint64_t timescale_ns() const { return unit_ns_; }

  // One transaction as the controller reports it; transactions come in time order. Throws
  // UsageError if one of its edges would fall between two ticks of the timescale (a clock
  // the capture was not drawn for, or a start off the grid).
  void add(const board::I2cTransaction& t);
  // The run ended at `end_ns`: the dump closes at the end of the window or of the run.
  void finish(uint64_t end_ns);

  // For tests: with false, every transaction is drawn edge by edge as one straddling the
  // window's edges is (the text is the same either way).
  void use_fast_path(bool use) { fast_ = use; }

 private:
  template <class Edge>
  void draw(const board::I2cTransaction& t, Edge&& edge);
  void draw_inside(const board::I2cTransaction& t, uint64_t start, uint64_t period, uint64_t low);
  void edge(uint64_t t_units, int signal, bool level);
  void begin_dump();
  void timestamp(uint64_t t_units);
  void reserve(size_t bytes);
  void flush();

  Sink sink_;
  uint64_t unit_ns_;
  uint64_t from_;  // the window, in timescale units (from rounded down, to up)
  uint64_t to_;
  bool level_[2] = {true, true};  // SCL, SDA: pulled up while idle
  bool fast_ = true;              // transactions inside the window written by draw_inside()
  bool dumping_ = false;          // the initial values at the window's start are written
  uint64_t last_ = 0;             // time of the last timestamp written, in units
  std::vector<char> buffer_;
  size_t used_ = 0;
  // Decimal digits of the last timestamp, and the power of ten it has to reach for one more
  // (times never go back, so the count only grows).
  size_t digits_ = 1;
  uint64_t next_power_ = 10;
};

}  // namespace sim
