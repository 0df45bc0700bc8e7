// Summaries of runs as JSON and as JUnit XML.
#include "capture/json_summary.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "sim/run.h"
#include "sim/version.h"

namespace sim {

namespace {

// Collects what happens in a run and, at its end, builds one JSON object from which both the JSON
// and the JUnit file are made. started() has to come first, since finished() uses the run and the
// start time it keeps; serial() and step() add to the tail and the step list in between.
// finished() passes the object to write(), which renders it with json_text() or junit_xml().
// error_run() makes a smaller object for a scenario with a fault, so junit_xml() gives defaults
// for most keys it reads.
double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A figure to the places that mean something, so that the file reads 1.5928 and not
// 1.5928070000000019: a division by a power of ten gives the double nearest the decimal, which
// the JSON writer prints as that decimal.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}
constexpr int kVoltPlaces = 4;     // 0.1 mV, as the device writes its readings
constexpr int kWallPlaces = 6;     // the wall clock's seconds, to the microsecond
constexpr int kCycleMsPlaces = 6;  // a mean of whole nanoseconds, in milliseconds to the ns

const char* result_name(const RunResult& r) {
  // How the run ended goes before whether it passed. junit_xml() counts every name other than
  // "passed" and "failed" as an error, so a new name here lands there too.
  if (r.end == End::interrupted) return "interrupted";
  if (r.end == End::boot_loader) return "boot-loader";
  return r.passed() ? "passed" : "failed";
}

}  // namespace

void SummaryRecorder::started(Run& run) {
  // Only the address is kept; the run must still exist when finished() reads its scenario.
  run_ = &run;
  // A steady clock, so that setting the system's time during a run does not change its length.
  wall_start_ = std::chrono::steady_clock::now();
}

void SummaryRecorder::serial(const uint8_t* data, size_t length, uint64_t) {
  tail_.append(reinterpret_cast<const char*>(data), length);
  // Trimming waits until twice the tail has gathered, so the bytes are not shifted on every call.
  // tail_ can thus be longer than kTailBytes, and finished() cuts it again.
  if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
}

void SummaryRecorder::step(const StepEvent& event) {
  const Step& step = *event.step;
  if (event.kind == StepEvent::started) {
    // A step that gets no further event keeps "waiting" and a null end in the summary.
    nlohmann::json entry = {{"step", step.text()},
                            {"started_seconds", seconds(event.at_ns)},
                            {"ended_seconds", nullptr},
                            {"result", "waiting"}};
    // The keys from here on are left out when they do not apply, rather than written as null or
    // false.
    if (!step.where.file.empty()) entry["line"] = step.where.line;
    if (!step.where.flag.empty()) entry["flag"] = step.where.flag;
    if (event.command) entry["command"] = true;
    if (event.timed) entry["timed"] = true;
    steps_.push_back(std::move(entry));
    return;
  }
  // The latest entry of this step ends.
  for (size_t i = steps_.size(); i-- > 0;) {
    // Several entries may have the same text, so the search runs backwards and skips those already
    // ended. An event without an open entry changes nothing.
    if (steps_[i]["step"] == step.text() && steps_[i]["ended_seconds"].is_null()) {
      steps_[i]["ended_seconds"] = seconds(event.at_ns);
      // Every kind other than started and passed counts as failed.
      steps_[i]["result"] = event.kind == StepEvent::passed ? "passed" : "failed";
      if (!event.message.empty()) steps_[i]["message"] = event.message;
      break;
    }
  }
}

void SummaryRecorder::finished(const RunResult& r) {
  const Scenario& s = run_->scenario();
  const platform::RunReport& rep = r.report;
  const Totals& t = r.totals;
  // A figure the run does not have is written as null and its key stays: the start-up time when
  // setup did not return, the mean cycle when there were no cycles. Both arms of each choice are
  // wrapped as json because a number and nullptr have no common type.
  nlohmann::json run = {
      {"scenario", s.file.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.file)},
      {"name", s.name},
      {"simulator", {{"version", version()}, {"git", git_describe()}}},
      {"result", result_name(r)},
      {"exit_status", r.status},
      {"ended_by", end_name(r.end)},
      {"virtual_seconds", seconds(rep.end_ns)},
      {"wall_seconds",
       rounded(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count(), kWallPlaces)},
      {"cycles", rep.cycles},
      {"startup_seconds", rep.setup_returned ? nlohmann::json(seconds(rep.setup_return_ns)) : nlohmann::json(nullptr)},
      {"mean_cycle_ms", rep.cycles ? nlohmann::json(rounded(r.power.mean_cycle_ns() / 1e6, kCycleMsPlaces)) : nlohmann::json(nullptr)},
      {"calibration", t.calibration ? nlohmann::json(*t.calibration) : nlohmann::json(nullptr)},
      {"report_lines", t.lines.reports},
      {"unreadable_lines", t.lines.unreadable},
      {"serial_bytes", t.serial_bytes},
      {"frames", t.frames},
  };
  // Every power-up, the first at 0; and whether the board went into its boot loader.
  nlohmann::json power_ups = nlohmann::json::array();
  for (const platform::RunReport& each : r.power.runs) power_ups.push_back(seconds(each.power_up_ns));
  run["power_ups_seconds"] = power_ups;
  // board::kNever marks an event that did not happen and must not be turned into a time.
  run["boot_loader_seconds"] =
      r.boot_loader_ns() == board::kNever ? nlohmann::json(nullptr) : nlohmann::json(seconds(r.boot_loader_ns()));
  run["ended_in_boot_loader"] = r.power.ended_in_boot_loader;
  run["ended_power_off"] = r.ended_power_off;
  // The converter at power-up, with the seed that replays its noise; null for the ideal one.
  if (s.adc.ideal()) {
    run["adc"] = nullptr;
  } else {
    // Made an array explicitly, since a default json value is null: a converter without such codes
    // gets [] here.
    nlohmann::json dnl = nlohmann::json::array();
    for (const board::AdcDnlCode& c : s.adc.dnl) dnl.push_back({{"code", c.code}, {"width", c.width}});
    run["adc"] = {{"offset", s.adc.offset_counts}, {"gain", s.adc.gain_percent}, {"noise", s.adc.noise_rms_counts},
                  {"dnl", dnl}, {"seed", s.adc_seed}};
  }
  // Without a report line there is no voltage to take a minimum, maximum, mean or last value of.
  if (t.lines.reports)
    run["volts"] = {{"min", rounded(t.volts_min, kVoltPlaces)},
                    {"max", rounded(t.volts_max, kVoltPlaces)},
                    {"mean", rounded(t.volts_mean(), kVoltPlaces)},
                    {"last", rounded(t.volts_last, kVoltPlaces)}};
  else
    run["volts"] = nullptr;
  if (r.failed_step) {
    const Where& w = r.failed_step->where;
    // "step" holds the step's kind here, but its full text in the entries of "steps".
    // junit_message() takes its text from "message".
    nlohmann::json failed = {{"step", r.failed_step->kind()},
                             {"what", r.what},
                             {"message", r.failure},
                             {"at_seconds", seconds(r.failed_ns)}};
    // A step comes either from a place in a file or from a flag, and only the keys of its own
    // source are written.
    if (!w.file.empty()) {
      failed["file"] = w.file;
      failed["line"] = w.line;
      failed["column"] = w.column;
    } else {
      failed["flag"] = w.flag;
    }
    run["failed_step"] = failed;
  } else {
    run["failed_step"] = nullptr;
  }
  run["steps"] = steps_;
  // The tail starts with a whole line when it can, and never inside a character.
  size_t from = tail_.size() > kTailBytes ? tail_.size() - kTailBytes : 0;
  if (from > 0) {
    const size_t lf = tail_.find('\n', from);
    // A line feed that is the very last byte would leave an empty tail, so the broken line is kept
    // then, as when there is none. In that case bytes of the form 10xxxxxx are skipped: a cut
    // inside E2 82 AC after its first byte drops the 82 and the AC.
    if (lf != std::string::npos && lf + 1 < tail_.size()) {
      from = lf + 1;
    } else {
      while (from < tail_.size() && (static_cast<unsigned char>(tail_[from]) & 0xC0) == 0x80) ++from;
    }
  }
  run["serial_tail"] = tail_.substr(from);
  write(run);
}

void JsonRecorder::write(const nlohmann::json& run) {
  // One run is still wrapped in a list, so the file has the same "runs" array as one with several.
  const std::string text = json_text({run});
  file_.write(text.data(), text.size());
  file_.commit();
}

void JunitRecorder::write(const nlohmann::json& run) {
  const std::string text = junit_xml({run}, stamp_);
  file_.write(text.data(), text.size());
  file_.commit();
}

nlohmann::json error_run(const std::string& file, int exit_status, const std::string& message) {
  // There are no times, steps or serial tail here. The null failed_step makes junit_message() go
  // on to "message".
  return {{"scenario", file},           {"name", file},       {"result", "error"},
          {"exit_status", exit_status}, {"message", message}, {"failed_step", nullptr}};
}

void write_faulty_scenario_junit(const std::string& path, const std::string& file, const std::string& fault) {
  OutputFile out(path, "--junit");
  // The status 2 goes into the object, but junit_xml() does not print it.
  const std::string text = junit_xml({error_run(file, 2, fault)});
  out.write(text.data(), text.size());
  out.commit();
}

namespace {

// The JSON writer prints a double as a decimal that reads back as the same double, but not
// always the shortest one (0.001298 can come out as 0.0012979999999999999) and small ones with
// an exponent. Each number with a fraction or an exponent outside the strings is written again
// as the shortest plain decimal of the same double: 0.001298, 0.000000001, 3.0.
std::string shortest_decimals(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (in_string) {
      out += c;
      // Taking the escaped byte along keeps \" from ending the string, while the quote after an
      // escaped backslash still ends it.
      if (c == '\\' && i + 1 < json.size()) out += json[++i];  // an escaped byte, '"' among them
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    // true, false and null pass through here letter by letter; the 'e' in them is no exponent,
    // since a number starts at a digit or a minus.
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < json.size() && std::strchr("+-0123456789.eE", json[end])) ++end;
    const std::string_view token(json.data() + i, end - i);
    double value = 0;
    char text[64];
    char* text_end = nullptr;
    // Whole numbers are copied as they are, so large counts lose no digits by passing through a
    // double. The value must also use up the whole token and stay below 1e15, or the token is
    // kept.
    if (token.find_first_of(".eE") != std::string_view::npos &&
        std::from_chars(token.data(), token.data() + token.size(), value).ptr == token.data() + token.size() &&
        std::fabs(value) < 1e15) {
      // Fixed notation of a tiny value such as 1e-100 does not fit the 64 characters; to_chars()
      // then reports an error and the token stays as it was.
      const auto written = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed);
      if (written.ec == std::errc()) text_end = written.ptr;
    }
    if (text_end) {
      out.append(text, text_end);
      // to_chars() writes 3.0 as "3"; the ".0" keeps it recognisable as a fraction to readers that
      // tell the two apart.
      if (std::string_view(text, static_cast<size_t>(text_end - text)).find('.') == std::string_view::npos) out += ".0";
    } else {
      out.append(token);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string json_text(const std::vector<nlohmann::json>& runs) {
  const nlohmann::json doc = {{"runs", runs}};
  // Serial output may hold any bytes. With `replace`, invalid UTF-8 becomes the replacement
  // character, where the default would throw and lose the summary.
  return shortest_decimals(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

std::string xml_escape(const std::string& text) {
  std::string out;
  // Unsigned bytes, or the comparisons with 0xC2 and above would fail where char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    // The length and value of the UTF-8 sequence starting here; 0 if it is not valid.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead bytes C0, C1 and F5 upwards match no branch: they could only begin an overlong form
    // or a value beyond Unicode. A continuation byte without a lead matches none either.
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the text counts as invalid, so the loop below does not read
    // past it.
    if (len == 0 || i + len > n) len = 0;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        len = 0;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Overlong forms are invalid UTF-8: E0 80 AF would be a three-byte spelling of '/', 0x2F.
    const bool too_long = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    // XML 1.0 has no way to write most control characters, surrogates, FFFE or FFFF, not even as
    // character references, so one of them would make the whole file unreadable. DEL is allowed
    // there but is shown as an escape as well.
    const bool not_xml = (cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF) ||
                         cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF;
    if (len == 0 || too_long || not_xml) {
      // CR of the device's CR LF is left out; anything else is shown as an escape.
      if (c != '\r') {
        char escape[8];
        std::snprintf(escape, sizeof(escape), "\\x%02X", c);
        out += escape;
      }
      // Only one byte is used up, so good text right after a bad lead survives: E2 41 comes out as
      // \xE2A.
      ++i;
      continue;
    }
    // c is the first byte of the sequence; the lead of a longer one equals none of these, and the
    // default copies all its bytes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

SuiteStamp SuiteStamp::now() {
  SuiteStamp stamp;
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  char text[32] = "";
  // The time is UTC, written without a zone. If the conversion fails the timestamp stays empty.
  if (gmtime_r(&t, &utc)) std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  stamp.timestamp = text;
  char host[256] = "";
  // The buffer starts zeroed and its last byte is not offered, so a host name that was cut short
  // still ends in a zero.
  if (gethostname(host, sizeof(host) - 1) != 0 || !host[0]) std::snprintf(host, sizeof(host), "localhost");
  stamp.hostname = host;
  return stamp;
}

namespace {

// What a testcase that did not pass says: the failed step's message, the fault that kept the
// scenario from running, or how the run ended.
std::string junit_message(const nlohmann::json& r) {
  // Each key is tested before it is read, because [] on a const json requires the key to exist.
  // The most specific text wins: the failed step, then the fault, then the way the run ended.
  if (r.contains("failed_step") && r["failed_step"].is_object() && r["failed_step"].contains("message"))
    return r["failed_step"]["message"].get<std::string>();
  if (r.contains("message") && r["message"].is_string()) return r["message"].get<std::string>();
  const std::string result = r.value("result", "error");
  if (result == "boot-loader") {
    char text[96] = "the board restarted into its USB boot loader";
    if (r.contains("boot_loader_seconds") && r["boot_loader_seconds"].is_number())
      std::snprintf(text, sizeof(text), "the board restarted into its USB boot loader at %.3f s",
                    r["boot_loader_seconds"].get<double>());
    return text;
  }
  if (result == "interrupted") return "the run was interrupted";
  return "the run did not finish";
}

}  // namespace

std::string junit_xml(const std::vector<nlohmann::json>& runs, const SuiteStamp& stamp) {
  size_t failures = 0, errors = 0;
  double total = 0;
  for (const auto& r : runs) {
    const std::string result = r.value("result", "error");
    failures += result == "failed";
    // These conditions must agree with the choice of element further down, or the totals will not
    // match the testcases.
    errors += result != "failed" && result != "passed";
    total += r.value("wall_seconds", 0.0);
  }
  const auto attr = [](const std::string& text) { return xml_escape(text); };
  char head[256];
  // There is one suite, so the same counts serve both <testsuites> and <testsuite>.
  std::snprintf(head, sizeof(head), " tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" time=\"%.3f\"", runs.size(),
                failures, errors, total);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += std::string("<testsuites") + head + ">\n";
  out += std::string("  <testsuite name=\"voltmon-sim scenarios\"") + head + " timestamp=\"" + attr(stamp.timestamp) +
         "\" hostname=\"" + attr(stamp.hostname) + "\">\n";
  for (const auto& r : runs) {
    // "scenario" must be present, though it may be null; finished() and error_run() both set it.
    const std::string file = r["scenario"].is_string() ? r["scenario"].get<std::string>() : "command line";
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", r.value("wall_seconds", 0.0));
    // The file stands in for the name when the key is absent, not when the name is empty.
    out += "    <testcase name=\"" + attr(r.value("name", file)) + "\" classname=\"" + attr(file) + "\" file=\"" +
           attr(file) + "\" time=\"" + time + "\">\n";
    const std::string result = r.value("result", "error");
    if (result != "passed") {
      const std::string message = junit_message(r);
      const char* element = result == "failed" ? "failure" : "error";
      // The message is written twice because XML readers turn line breaks in an attribute into
      // spaces; the element's text keeps them.
      out += std::string("      <") + element + " message=\"" + attr(message) + "\" type=\"" + attr(result) + "\">" +
             xml_escape(message) + "</" + element + ">\n";
    }
    // Passed runs get their serial output too; an object from error_run() has none.
    if (r.contains("serial_tail") && r["serial_tail"].is_string())
      out += "      <system-out>" + xml_escape(r["serial_tail"].get<std::string>()) + "</system-out>\n";
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace sim
