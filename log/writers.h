// What a log writes: CSV rows (host time, seconds since the start, raw, calibrated, filtered,
// volts, the values exactly as the device wrote them, and which start of the device they
// belong to), its events as CSV or as '#' comment rows among the readings, and JSON lines with
// both. Each writer hands whole lines to a sink: standard output or an output file.
#pragma once

#include <functional>
#include <string>

#include "log/session.h"

namespace logger {

using Sink = std::function<void(const std::string& text)>;

// The header of the readings' CSV.
extern const char kCsvHeader[];     // "host_time,seconds,raw,calibrated,filtered,volts,power_up\n"
extern const char kEventsHeader[];  // "host_time,seconds,event,detail\n"

// One field for CSV: quoted when it holds a comma, a quote or a line end.
std::string csv_field(const std::string& text);

class CsvWriter : public Recorder {
 public:
  // With `events_inline`, events become '#' comment rows between the readings.
  CsvWriter(Sink sink, bool events_inline);
  void reading(const Reading& r) override;
  void event(const Event& e) override;

 private:
  Sink sink_;
  bool events_inline_;
};

class EventsWriter : public Recorder {
 public:
  explicit EventsWriter(Sink sink);
  void event(const Event& e) override;

 private:
  Sink sink_;
};

// One object a line: {"type":"report","host_time":...,"seconds":...,"raw":537,...} for a
// reading, {"type":"calibration","host_time":...,"seconds":...,"detail":"12.50"} for an event
// (type is the event's name).
class JsonlWriter : public Recorder {
 public:
  explicit JsonlWriter(Sink sink) : sink_(std::move(sink)) {}
  void reading(const Reading& r) override;
  void event(const Event& e) override;

 private:
  Sink sink_;
};

}  // namespace logger
