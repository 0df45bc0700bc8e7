// CSV and JSON lines of a log.
#include "log/writers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>

namespace logger {

std::string csv_header(TimeBase base) {
  return std::string("host_time,") + seconds_name(base) + ",raw,calibrated,filtered,volts,power_up\n";
}

std::string events_header(TimeBase base) { return std::string("host_time,") + seconds_name(base) + ",event,detail\n"; }

namespace {

void append_unsigned(std::string& out, uint64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

// Seconds in JSON as in the CSV, to the millisecond: the value rounded to a whole number of
// milliseconds, written as the shortest number of that value (1.234, 2.5, 3.0).
void append_json_seconds(std::string& out, double seconds) {
  const double rounded = std::round(seconds * 1000.0);
  // Up to 15 digits the decimal is the shortest text of its double; beyond (thirty thousand
  // years) and below zero, never from a log's clocks, the general way all the same.
  if (!(rounded >= 0 && rounded < 1e15)) {
    nlohmann::json j = rounded / 1000.0;
    out += j.dump();
    return;
  }
  const int64_t ms = static_cast<int64_t>(rounded);
  append_unsigned(out, static_cast<uint64_t>(ms / 1000));
  char fraction[4] = {static_cast<char>('0' + ms % 1000 / 100), static_cast<char>('0' + ms % 100 / 10),
                      static_cast<char>('0' + ms % 10), 0};
  size_t digits = 3;
  while (digits > 1 && fraction[digits - 1] == '0') --digits;
  out += '.';
  out.append(fraction, digits);
}

void append_event_row(std::string& row, HostTimeText& host_time, const Event& e) {
  host_time.append(row, e.at.unix_ms);
  row += ',';
  append_seconds(row, e.at.seconds);
  row += ',';
  row += name_of(e.kind);
  row += ',';
  row += csv_field(e.detail);
  row += '\n';
}

}  // namespace

void append_seconds(std::string& out, double seconds) {
  char text[400];  // the longest double in fixed notation with 3 decimals fits
  const auto result = std::to_chars(text, text + sizeof(text), seconds, std::chars_format::fixed, 3);
  out.append(text, static_cast<size_t>(result.ptr - text));
}

void append_json_decimal(std::string& out, const std::string& written) {
  const size_t point = written.find('.');
  if (point == std::string::npos) {
    out += written;
    out += ".0";
    return;
  }
  size_t end = written.size();
  while (end > point + 2 && written[end - 1] == '0') --end;
  out.append(written, 0, end);
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

CsvWriter::CsvWriter(Sink sink, bool events_inline, TimeBase base)
    : sink_(std::move(sink)), events_inline_(events_inline) {
  sink_(csv_header(base));
}

void CsvWriter::reading(const Reading& r) {
  const sim::Report& v = r.report;
  row_.clear();
  host_time_.append(row_, r.at.unix_ms);
  row_ += ',';
  append_seconds(row_, r.at.seconds);
  for (const std::string* written : {&v.raw_text, &v.calibrated_text, &v.filtered_text, &v.volts_text}) {
    row_ += ',';
    row_ += *written;
  }
  row_ += ',';
  append_unsigned(row_, r.power_up);
  row_ += '\n';
  sink_(row_);
}

void CsvWriter::event(const Event& e) {
  if (!events_inline_) return;
  row_.assign("# ");
  append_event_row(row_, host_time_, e);
  sink_(row_);
}

EventsWriter::EventsWriter(Sink sink, TimeBase base) : sink_(std::move(sink)) { sink_(events_header(base)); }

void EventsWriter::event(const Event& e) {
  row_.clear();
  append_event_row(row_, host_time_, e);
  sink_(row_);
}

JsonlWriter::JsonlWriter(Sink sink, TimeBase base)
    : sink_(std::move(sink)),
      seconds_name_(seconds_name(base)),
      seconds_key_(std::string(",\"") + seconds_name_ + "\":") {}

void JsonlWriter::reading(const Reading& r) {
  const sim::Report& v = r.report;
  row_.assign("{\"type\":\"report\",\"host_time\":\"");
  host_time_.append(row_, r.at.unix_ms);
  row_ += '"';
  row_ += seconds_key_;
  append_json_seconds(row_, r.at.seconds);
  row_ += ",\"raw\":";
  row_ += v.raw_text;
  row_ += ",\"calibrated\":";
  row_ += v.calibrated_text;
  row_ += ",\"filtered\":";
  append_json_decimal(row_, v.filtered_text);
  row_ += ",\"volts\":";
  append_json_decimal(row_, v.volts_text);
  row_ += ",\"power_up\":";
  append_unsigned(row_, r.power_up);
  row_ += "}\n";
  sink_(row_);
}

void JsonlWriter::event(const Event& e) {
  // Events are few: the JSON library escapes their details. The excerpt of an unreadable line
  // is escaped already; anything else is the device's UTF-8.
  nlohmann::ordered_json j;
  j["type"] = name_of(e.kind);
  j["host_time"] = iso8601_utc(e.at.unix_ms);
  j[seconds_name_] = std::round(e.at.seconds * 1000.0) / 1000.0;
  j["detail"] = e.detail;
  if (e.kind == EventKind::calibration || e.kind == EventKind::reset)
    j["zero_offset"] = std::strtod(e.detail.c_str(), nullptr);
  sink_(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace logger
