// One log of the device's serial stream: bytes in, as they arrive from the port, and out the
// rows (one per report line) and the events (calibrations, resets, display failures,
// unreadable lines, the port going and coming back), each stamped with the host's time.
// Recorders attached to the session write them out; the session also keeps the figures for
// the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "report/report_line.h"

namespace logger {

// When something arrived: the host's clock (for people) and seconds since the log started
// (a steady clock, for arithmetic).
struct Stamp {
  int64_t unix_ms = 0;
  double seconds = 0;
};

// The host's clocks now, seconds counted from `start` (a steady clock reading of the same kind).
Stamp now_since(double start_steady_seconds);
double steady_seconds();
int64_t unix_ms_now();

// "2026-12-22T03:55:23.123Z".
std::string iso8601_utc(int64_t unix_ms);

// Host times as ISO 8601 text ("2026-12-22T03:55:23.123Z"), appended to a buffer; the date and
// time of day are worked out again only when the second changes.
class HostTimeText {
 public:
  void append(std::string& out, int64_t unix_ms);

 private:
  int64_t second_ = INT64_MIN;
  char prefix_[24] = {};  // "2026-12-22T03:55:23."
  size_t prefix_length_ = 0;
};

// What a row's seconds count. A port or a pipe delivers lines as the device writes them:
// seconds since the log started, by the host's steady clock. A recording (a regular file)
// is read at once and holds no times of its own: its rows get the device's own time base,
// the report lines before them times the device's nominal measurement cycle.
enum class TimeBase { arrival, cycles };

// The device's nominal measurement cycle: its work (mostly the 25 ms frame transfer) and its
// 50 ms pause.
constexpr int64_t kNominalCycleMs = 76;

// Seconds on the device's time base after `reports` report lines.
inline double cycle_seconds(uint64_t reports) { return static_cast<double>(reports * kNominalCycleMs) / 1000.0; }

// The seconds column's name: "seconds", or "seconds_at_76ms_a_cycle" for a recording.
const char* seconds_name(TimeBase base);

struct Reading {
  Stamp at;
  sim::Report report;
  // Which start of the device the reading belongs to, as far as the log can tell: 1 for the
  // first it sees, one more after each reset (a calibration line after report lines) and after
  // the port came back (a device that leaves the bus has started again when it returns).
  uint64_t power_up = 1;
};

enum class EventKind {
  calibration,      // the calibration line, the first of the log
  reset,            // a calibration line after report lines: the device started again
  display_failure,  // the display-failure message: the device has halted
  unreadable,       // a line that is none of the device's texts
  port_lost,        // the port went away (unplugged, reset, the simulator ended)
  port_opened,      // the port was opened again
};

const char* name_of(EventKind kind);

struct Event {
  Stamp at;
  EventKind kind = EventKind::unreadable;
  // calibration and reset: the zero offset as written; display_failure: the message;
  // unreadable: an escaped excerpt of the line; port events: the port's path.
  std::string detail;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void reading(const Reading&) {}
  virtual void event(const Event&) {}
};

// Count, extremes, mean and standard deviation of the voltage, taken one reading at a time.
class VoltStats {
 public:
  void add(double volts);
  uint64_t count() const { return count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  double mean() const { return mean_; }
  // Sample standard deviation (n - 1); 0 with fewer than two readings.
  double stddev() const;

 private:
  uint64_t count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  double mean_ = 0;
  double m2_ = 0;
};

struct Figures {
  uint64_t lines = 0;    // complete lines received
  uint64_t reports = 0;  // report lines: rows written
  uint64_t unreadable = 0;
  bool cut_at_end = false;    // the input ended in a line without its line end (unreadable)
  uint64_t calibrations = 0;  // calibration lines, resets included
  uint64_t resets = 0;
  uint64_t display_failures = 0;
  uint64_t disconnects = 0;
  double seconds = 0;  // duration of the log
  VoltStats volts;
};

// The summary for standard error, a few lines.
std::string summary(const Figures& figures);

class Session {
 public:
  // `max_reports`: the log ends after this many report lines (0: no limit).
  explicit Session(uint64_t max_reports = 0, TimeBase base = TimeBase::arrival)
      : max_reports_(max_reports), base_(base) {}

  TimeBase time_base() const { return base_; }
  void add(Recorder* recorder) { recorders_.push_back(recorder); }

  // The port was opened: its first line may have been cut by the opening.
  void opened(const std::string& name, const Stamp& at, bool again);
  void feed(const uint8_t* data, size_t length, const Stamp& at);
  // The port went away; a line it was in the middle of is dropped.
  void lost(const std::string& name, const Stamp& at);
  // The recording or the pipe is over: a last line without its line end was cut short (the
  // device ends every line with CR LF), and is counted and marked as unreadable.
  void ended(const Stamp& at);
  // The log ends: the duration is taken from here.
  void finish(const Stamp& at) { figures_.seconds = at.seconds; }

  bool done() const { return max_reports_ && figures_.reports >= max_reports_; }
  const Figures& figures() const { return figures_; }
  // The start of a line still being received.
  std::string_view pending() const { return splitter_.pending(); }

 private:
  void line(std::string_view text, const Stamp& at);
  void emit(const Event& event);

  // The stamp of what comes now: `at`, or on the device's time base for a recording.
  Stamp stamp(const Stamp& at) const;

  uint64_t max_reports_;
  TimeBase base_;
  sim::LineSplitter splitter_;
  std::vector<Recorder*> recorders_;
  Figures figures_;
  bool first_line_ = true;  // the next line is the first since the port was opened
  uint64_t power_up_ = 1;
  bool reported_ = false;   // report lines since the current power-up began
  bool returned_ = false;   // the port came back: the next calibration or report begins a power-up
};

}  // namespace logger
