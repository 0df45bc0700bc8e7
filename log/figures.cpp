// The plot's and the live chart's recorders.
#include "log/figures.h"

#include <cstdio>

namespace logger {

namespace {

const char kCycleTimeLabel[] = "time at one report line every 76 ms, the device's nominal cycle";

// Lines that came in more than ten times faster than the device writes them were not written
// as they came.
constexpr double kFasterThanTheDevice = 10;

}  // namespace

PlotCollector::PlotCollector(TimeBase base) {
  if (base == TimeBase::cycles) data_.time_label = kCycleTimeLabel;
}

// A break is kept as the index of the first reading after the gap, so it stays valid when plot()
// replaces the times. With 40 readings stored before the port was lost, the next one records break
// 40.
void PlotCollector::reading(const Reading& r) {
  if (fresh_) data_.breaks.push_back(data_.seconds.size());
  fresh_ = false;
  data_.seconds.push_back(r.at.seconds);
  data_.volts.push_back(r.report.volts);
}

void PlotCollector::event(const Event& e) {
  if (e.kind == EventKind::calibration || e.kind == EventKind::reset) {
    data_.calibrations.push_back(e.at.seconds);
    // The same mark on the device's time base, placed where the next reading will fall: after 40
    // readings that is cycle_seconds(40), the time plot() would give reading 40.
    cycle_calibrations_.push_back(cycle_seconds(data_.seconds.size()));
  }
  // The break is only noted here and takes effect with the next reading, so several such events in
  // a row make one break.
  if (e.kind == EventKind::port_lost || e.kind == EventKind::reset) fresh_ = true;
}

sim::VoltPlot PlotCollector::plot(const Figures& figures, const std::string& title) const {
  sim::VoltPlot p = data_;
  const size_t n = p.seconds.size();
  // n readings span n - 1 cycles. At 76 ms, 101 readings stand for 7.6 s, so they are redrawn if
  // they arrived within less than 0.76 s. The test for two readings comes first because n - 1
  // would wrap around at zero.
  if (n >= 2 && (p.seconds.back() - p.seconds.front()) * kFasterThanTheDevice < cycle_seconds(n - 1)) {
    for (size_t i = 0; i < n; ++i) p.seconds[i] = cycle_seconds(i);  // the i-th report line
    p.calibrations = cycle_calibrations_;
    p.time_label = std::string(kCycleTimeLabel) + " (the lines came in at once)";
  }
  p.title = title;
  if (figures.volts.count()) {
    p.min = figures.volts.min();
    p.max = figures.volts.max();
    p.mean = figures.volts.mean();
  }
  return p;
}

void LiveRecorder::reading(const Reading& r) {
  // The chart must get the break flag before it is cleared.
  chart_.add(r.at.seconds, r.report.volts, fresh_);
  fresh_ = false;
  latest_ = r;
  any_ = true;
  changed_ = true;
  // A reading proves the port is there, even if no opening was announced.
  connected_ = true;
}

void LiveRecorder::event(const Event& e) {
  if (e.kind == EventKind::calibration || e.kind == EventKind::reset) chart_.calibration(e.at.seconds);
  if (e.kind == EventKind::port_lost || e.kind == EventKind::reset) fresh_ = true;
  if (e.kind == EventKind::port_lost) connected_ = false;
  if (e.kind == EventKind::port_opened) connected_ = true;
  changed_ = true;
}

std::string LiveRecorder::render(const Figures& f, const std::string& title, double now, size_t columns, size_t rows) {
  // Cleared even if nothing new came; later readings and events set it again.
  changed_ = false;
  // A recording's readings are on the device's time base, ahead of the host's clock: the
  // window ends at the latest of them.
  if (any_ && latest_.at.seconds > now) now = latest_.at.seconds;
  chart_.trim(now);
  sim::LiveChart::Text text;
  text.title = title + (connected_ ? "" : "   (port lost, waiting for the device)");
  text.now = now;
  text.columns = columns;
  text.rows = rows;
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  char line[256];
  if (any_) {
    const sim::Report& v = latest_.report;
    std::snprintf(line, sizeof(line), "latest  %s V   raw %s  calibrated %s  filtered %s   at %s", v.volts_text.c_str(),
                  v.raw_text.c_str(), v.calibrated_text.c_str(), v.filtered_text.c_str(),
                  iso8601_utc(latest_.at.unix_ms).c_str());
  } else {
    std::snprintf(line, sizeof(line), "latest  no report line yet");
  }
  text.latest = line;
  // Five counts of at most 20 digits and 53 characters of text make 153 at most, so n stays inside
  // the 256-byte line and the volts can be appended there.
  int n = std::snprintf(line, sizeof(line), "lines %llu  reports %llu  unreadable %llu  calibrations %llu  resets %llu",
                        u(f.lines), u(f.reports), u(f.unreadable), u(f.calibrations), u(f.resets));
  if (f.volts.count())
    std::snprintf(line + n, sizeof(line) - n, "   min %.4f  max %.4f  mean %.4f V", f.volts.min(), f.volts.max(),
                  f.volts.mean());
  text.counts = line;
  return chart_.render(text);
}

}  // namespace logger
