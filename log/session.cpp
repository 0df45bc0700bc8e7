// The log of one stream: lines into rows and events, and the figures of the summary.
#include "log/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "sim/text.h"

namespace logger {

// Cuts a byte stream into lines, stamps each one, and passes readings and events to the attached
// recorders while keeping the summary's figures. feed() gives bytes to the splitter, which calls
// line() for each line; line() classifies the text and updates the counters and the power-up state
// before the recorders are told. opened(), lost() and ended() work on the same splitter and flags,
// so half a line from one connection never runs into the next. finish() sets the duration that
// summary() prints.
double steady_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t unix_ms_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Stamp now_since(double start_steady_seconds) {
  Stamp s;
  s.unix_ms = unix_ms_now();
  s.seconds = steady_seconds() - start_steady_seconds;
  return s;
}

void HostTimeText::append(std::string& out, int64_t unix_ms) {
  int64_t second = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives second 0 and
  // ms -1, which become second -1 and ms 999, printed as 23:59:59.999.
  if (ms < 0) {
    ms += 1000;
    second -= 1;
  }
  if (second != second_) {
    const time_t t = static_cast<time_t>(second);
    tm utc = {};
    gmtime_r(&t, &utc);
    const int n = std::snprintf(prefix_, sizeof(prefix_), "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // snprintf returns the length it wanted, which can exceed the buffer, so the length is capped
    // at what was stored. A four-digit year gives 20 characters.
    prefix_length_ = n > 0 ? std::min(static_cast<size_t>(n), sizeof(prefix_) - 1) : 0;
    second_ = second;
  }
  out.append(prefix_, prefix_length_);
  const char tail[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 'Z'};
  out.append(tail, sizeof(tail));
}

std::string iso8601_utc(int64_t unix_ms) {
  std::string text;
  HostTimeText().append(text, unix_ms);
  return text;
}

const char* seconds_name(TimeBase base) { return base == TimeBase::cycles ? "seconds_at_76ms_a_cycle" : "seconds"; }

const char* name_of(EventKind kind) {
  switch (kind) {
    case EventKind::calibration:
      return "calibration";
    case EventKind::reset:
      return "reset";
    case EventKind::display_failure:
      return "display_failure";
    case EventKind::unreadable:
      return "unreadable";
    case EventKind::port_lost:
      return "port_lost";
    case EventKind::port_opened:
      return "port_opened";
  }
  return "?";
}

void VoltStats::add(double volts) {
  ++count_;
  // Both extremes start at infinity, so the first reading has to pass both tests; an `else`
  // between them would leave the maximum unset.
  if (volts < min_) min_ = volts;
  if (volts > max_) max_ = volts;
  // Welford's update: steady over millions of readings.
  const double delta = volts - mean_;
  mean_ += delta / static_cast<double>(count_);
  // One factor uses the old mean and the other the new one, so this must follow the mean's update.
  // For 1 then 3: delta is 2, the mean goes from 1 to 2, and m2_ grows by 2 * (3 - 2) = 2, giving
  // a deviation of sqrt(2 / 1) = 1.414.
  m2_ += delta * (volts - mean_);
}

double VoltStats::stddev() const { return count_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_ - 1)); }

std::string summary(const Figures& f) {
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  char text[512];
  int n = std::snprintf(text, sizeof(text),
                        "%llu lines: %llu report lines, %llu unreadable%s, %llu calibrations (%llu resets)", u(f.lines),
                        u(f.reports), u(f.unreadable), f.cut_at_end ? " (the last cut short: no line end)" : "",
                        u(f.calibrations), u(f.resets));
  if (f.display_failures)
    n += std::snprintf(text + n, sizeof(text) - n, ", %llu display failures", u(f.display_failures));
  if (f.disconnects) n += std::snprintf(text + n, sizeof(text) - n, ", port lost %llu times", u(f.disconnects));
  n += std::snprintf(text + n, sizeof(text) - n, "; %.3f s\n", f.seconds);
  // Without readings the minimum and maximum are still infinite, so a plain sentence is printed
  // instead of the numbers.
  if (f.volts.count())
    std::snprintf(text + n, sizeof(text) - n, "volts: min %.4f  max %.4f  mean %.4f  standard deviation %.4f\n",
                  f.volts.min(), f.volts.max(), f.volts.mean(), f.volts.stddev());
  else
    std::snprintf(text + n, sizeof(text) - n, "volts: no report lines\n");
  return text;
}

Stamp Session::stamp(const Stamp& at) const {
  if (base_ == TimeBase::arrival) return at;
  Stamp s = at;
  // Counts the report lines before this one, so line() must stamp before it raises the counter:
  // the first report gets 0 s, the third 2 * 76 ms = 0.152 s. The host time is left as it came.
  s.seconds = cycle_seconds(figures_.reports);
  return s;
}

void Session::emit(const Event& event) {
  for (Recorder* r : recorders_) r->event(event);
}

void Session::opened(const std::string& name, const Stamp& at, bool again) {
  splitter_.drop_pending();
  first_line_ = true;
  if (again) {
    // The power-up number is not raised here, but by the first calibration or report line that
    // follows; unreadable lines in between leave it alone.
    returned_ = true;
    emit({at, EventKind::port_opened, name});
  }
}

void Session::lost(const std::string& name, const Stamp& at) {
  splitter_.drop_pending();
  ++figures_.disconnects;
  emit({at, EventKind::port_lost, name});
}

void Session::ended(const Stamp& arrived) {
  const std::string_view rest = splitter_.pending();
  if (rest.empty() || done()) return;
  const Stamp at = stamp(arrived);
  const bool first = first_line_;
  first_line_ = false;
  ++figures_.lines;
  ++figures_.unreadable;
  figures_.cut_at_end = true;
  // `rest` is a view of the splitter's pending text, so the excerpt is made before that text is
  // dropped.
  const std::string detail = std::string(first ? "first line after opening, " : "") +
                             "cut short by the end of the input: " + sim::excerpt(rest);
  splitter_.drop_pending();
  emit({at, EventKind::unreadable, detail});
}

void Session::feed(const uint8_t* data, size_t length, const Stamp& at) {
  if (done()) return;
  splitter_.feed(data, length, [&](std::string_view text) {
    // One chunk can hold more lines than the limit allows, so the limit is tested again for each
    // line. With one report left to go and three in the chunk, the last two are neither counted
    // nor recorded.
    if (!done()) line(text, at);
  });
}

void Session::line(std::string_view text, const Stamp& arrived) {
  const Stamp at = stamp(arrived);
  const bool first = first_line_;
  first_line_ = false;
  ++figures_.lines;
  const sim::Line parsed = sim::parse_line(text);
  switch (parsed.kind) {
    case sim::LineKind::report: {
      // Covers a port that came back without its calibration line being seen. Clearing the flag
      // makes the return count once, however many reports follow.
      if (returned_) ++power_up_;
      returned_ = false;
      reported_ = true;
      ++figures_.reports;
      figures_.volts.add(parsed.report.volts);
      const Reading reading{at, parsed.report, power_up_};
      for (Recorder* r : recorders_) r->reading(reading);
      break;
    }
    case sim::LineKind::calibration: {
      // A calibration line after report lines: the device has started again.
      const bool reset = figures_.reports > 0;
      // Tests reported_, not the total behind `reset`: of two calibration lines in a row after
      // reports, both count as resets but only the first raises the number. A calibration after a
      // return also raises it just once, since both flags are cleared together.
      if (returned_ || reported_) ++power_up_;
      returned_ = reported_ = false;
      ++figures_.calibrations;
      if (reset) ++figures_.resets;
      emit({at, reset ? EventKind::reset : EventKind::calibration, parsed.calibration_text});
      break;
    }
    case sim::LineKind::display_failure:
      ++figures_.display_failures;
      emit({at, EventKind::display_failure, sim::kDisplayFailureText});
      break;
    case sim::LineKind::unreadable:
      ++figures_.unreadable;
      emit({at, EventKind::unreadable, (first ? "first line after opening: " : "") + sim::excerpt(text)});
      break;
  }
}

}  // namespace logger
