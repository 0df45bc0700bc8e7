// CSV and JSON lines of a log.
#include "log/writers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace logger {

const char kCsvHeader[] = "host_time,seconds,raw,calibrated,filtered,volts,power_up\n";
const char kEventsHeader[] = "host_time,seconds,event,detail\n";

namespace {

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

// Seconds in JSON as in the CSV: to the millisecond.
double json_seconds(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string stamp_fields(const Stamp& at) { return iso8601_utc(at.unix_ms) + "," + seconds_text(at.seconds); }

std::string event_row(const Event& e) {
  return stamp_fields(e.at) + "," + name_of(e.kind) + "," + csv_field(e.detail) + "\n";
}

}  // namespace

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

CsvWriter::CsvWriter(Sink sink, bool events_inline) : sink_(std::move(sink)), events_inline_(events_inline) {
  sink_(kCsvHeader);
}

void CsvWriter::reading(const Reading& r) {
  const sim::Report& v = r.report;
  sink_(stamp_fields(r.at) + "," + v.raw_text + "," + v.calibrated_text + "," + v.filtered_text + "," + v.volts_text +
        "," + std::to_string(r.power_up) + "\n");
}

void CsvWriter::event(const Event& e) {
  if (events_inline_) sink_("# " + event_row(e));
}

EventsWriter::EventsWriter(Sink sink) : sink_(std::move(sink)) { sink_(kEventsHeader); }

void EventsWriter::event(const Event& e) { sink_(event_row(e)); }

void JsonlWriter::reading(const Reading& r) {
  const sim::Report& v = r.report;
  nlohmann::ordered_json j;
  j["type"] = "report";
  j["host_time"] = iso8601_utc(r.at.unix_ms);
  j["seconds"] = json_seconds(r.at.seconds);
  j["raw"] = v.raw;
  j["calibrated"] = v.calibrated;
  j["filtered"] = v.filtered;
  j["volts"] = v.volts;
  j["power_up"] = r.power_up;
  sink_(j.dump() + "\n");
}

void JsonlWriter::event(const Event& e) {
  nlohmann::ordered_json j;
  j["type"] = name_of(e.kind);
  j["host_time"] = iso8601_utc(e.at.unix_ms);
  j["seconds"] = json_seconds(e.at.seconds);
  j["detail"] = e.detail;
  if (e.kind == EventKind::calibration || e.kind == EventKind::reset)
    j["zero_offset"] = std::strtod(e.detail.c_str(), nullptr);
  // The excerpt of an unreadable line is escaped already; anything else is the device's UTF-8.
  sink_(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace logger
