// What the plot and the live chart are drawn from: recorders that keep the readings' times
// and volts, the calibration lines and the breaks where the port was lost.
#pragma once

#include <string>
#include <vector>

#include "capture/plot.h"
#include "log/session.h"
#include "view/live_chart.h"

namespace logger {

// Every reading of the log, for the plot.
class PlotCollector : public Recorder {
 public:
  // The time axis says what the seconds count: since the log started, or a recording's
  // report lines at the device's nominal cycle.
  explicit PlotCollector(TimeBase base = TimeBase::arrival);
  void reading(const Reading& r) override;
  void event(const Event& e) override;
  // The picture's data, with the legend's figures from the whole log. Lines that arrived far
  // faster than the device writes them (a recording piped in: `cat rec.txt | voltmon-log -`)
  // say nothing by their arrival: they are drawn on the device's time base instead, never
  // piled up at one instant.
  sim::VoltPlot plot(const Figures& figures, const std::string& title) const;

 private:
  sim::VoltPlot data_;
  // The calibration lines on the device's time base (its readings' are their index's).
  std::vector<double> cycle_calibrations_;
  bool fresh_ = false;
};

// The last minute and the latest values, for the live chart.
class LiveRecorder : public Recorder {
 public:
  void reading(const Reading& r) override;
  void event(const Event& e) override;
  // The chart's text for a terminal of `columns` x `rows`, the window ending at `now`.
  std::string render(const Figures& figures, const std::string& title, double now, size_t columns, size_t rows);
  // Lines arrived since the last render.
  bool changed() const { return changed_; }

 private:
  sim::LiveChart chart_;
  bool fresh_ = false;
  bool any_ = false;
  bool changed_ = true;
  bool connected_ = true;
  Reading latest_;
};

}  // namespace logger
