// What a log writes: CSV rows (host time, seconds, raw, calibrated, filtered, volts, the values
// exactly as the device wrote them, and which start of the device they belong to), its events
// as CSV or as '#' comment rows among the readings, and JSON lines with both. Each writer hands
// whole lines to a sink: standard output or an output file.
//
// A row is put together by hand in a buffer the writer keeps: the host time's date and time of
// day are worked out once a second, the numbers are the device's own texts or exact integer
// conversions, so an hour of readings costs no formatting library per row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "log/session.h"

namespace logger {

using Sink = std::function<void(const std::string& text)>;

// The headers of the readings' and the events' CSV, their seconds column named after the time
// base (seconds_name): "host_time,seconds,raw,calibrated,filtered,volts,power_up\n" and
// "host_time,seconds,event,detail\n" for arrival times.
std::string csv_header(TimeBase base);
std::string events_header(TimeBase base);

// One field for CSV: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text);

// Seconds with three decimals, as printf's "%.3f" writes them.
void append_seconds(std::string& out, double seconds);

// A decimal as the device wrote it ("495.50", "0.0000") as the shortest JSON number of the
// same value ("495.5", "0.0"): the trailing zeros of the fraction dropped, one kept.
void append_json_decimal(std::string& out, const std::string& written);

class CsvWriter : public Recorder {
 public:
  // With `events_inline`, events become '#' comment rows between the readings.
  CsvWriter(Sink sink, bool events_inline, TimeBase base = TimeBase::arrival);
  void reading(const Reading& r) override;
  void event(const Event& e) override;

 private:
  Sink sink_;
  bool events_inline_;
  HostTimeText host_time_;
  std::string row_;
};

class EventsWriter : public Recorder {
 public:
  explicit EventsWriter(Sink sink, TimeBase base = TimeBase::arrival);
  void event(const Event& e) override;

 private:
  Sink sink_;
  HostTimeText host_time_;
  std::string row_;
};

// One object a line: {"type":"report","host_time":...,"seconds":...,"raw":537,...} for a
// reading, {"type":"calibration","host_time":...,"seconds":...,"detail":"12.50"} for an event
// (type is the event's name). A recording's objects name their seconds after the time base.
class JsonlWriter : public Recorder {
 public:
  explicit JsonlWriter(Sink sink, TimeBase base = TimeBase::arrival);
  void reading(const Reading& r) override;
  void event(const Event& e) override;

 private:
  Sink sink_;
  const char* seconds_name_;  // "seconds", or the recording's time base
  std::string seconds_key_;   // the same as it follows the host time in a reading's line
  HostTimeText host_time_;
  std::string row_;
};

}  // namespace logger
