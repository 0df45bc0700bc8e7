// What watches a run: a recorder is attached to a Run before it starts and is told, on the
// simulation thread, what the outside world sees as it happens. Each output of voltmon-sim
// (serial file, CSV, JSON, pictures, GIF, bus capture, view) is one recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "board/i2c.h"
#include "report/report_line.h"

namespace sim {

class Run;
class Step;
struct RunResult;

// A step starting or ending, or a command posted from another thread being carried out.
struct StepEvent {
  enum Kind { started, passed, failed };
  Kind kind = started;
  const Step* step = nullptr;
  uint64_t at_ns = 0;
  bool command = false;  // posted while running (not from the scenario's own list)
  bool timed = false;    // ran at a time of its own
  std::string message;   // for a failure
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Before power-up, once the board is wired: open what is needed (throws UsageError).
  virtual void started(Run&) {}
  // Bytes the host received, as they arrive.
  virtual void serial(const uint8_t*, size_t, uint64_t /*now_ns*/) {}
  // Whether serial() is to be called: a recorder that does nothing with the bytes (it reads
  // the lines instead, or sends the bytes where nobody can read them) may say no. Asked once,
  // as the run starts.
  virtual bool takes_serial() const { return true; }
  // A complete line the host received (without its line end), read back.
  virtual void line(const Line&, std::string_view /*text*/, uint64_t /*now_ns*/) {}
  // A frame transfer to the panel has ended (its STOP).
  virtual void frame(uint64_t /*now_ns*/) {}
  // The board started from reset again after a power cycle (not told for the first power-up).
  virtual void power_up(uint64_t /*now_ns*/) {}
  // A measurement cycle (loop) has returned.
  virtual void cycle(uint64_t /*cycle*/, uint64_t /*now_ns*/) {}
  // Every bus transaction; only recorders that want them get them (observing costs time).
  virtual bool wants_bus() const { return false; }
  // Reads the report lines back: line(), the run's totals of them (volts, calibration, kinds
  // of lines), or steps it posts while the run goes. The lines are parsed only when a recorder
  // or a step of the scenario may read them; otherwise they are only counted. A recorder that
  // reads none of it says so.
  virtual bool reads_lines() const { return true; }
  virtual void bus(const board::I2cTransaction&) {}
  virtual void step(const StepEvent&) {}
  // The run is over: write and commit.
  virtual void finished(const RunResult&) {}
};

}  // namespace sim
