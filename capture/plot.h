// A plot of a log's voltage against time, as PNG or SVG, drawn with PLplot's cairo drivers:
// axes with units, the calibration lines the device sent marked where they arrived, and the
// minimum, maximum and mean in the legend.
#pragma once

#include <string>
#include <vector>

namespace sim {

enum class PlotFormat { png, svg };

// The format a plot file's name asks for: .png or .svg (any case); a sim::UsageError naming
// `what` otherwise.
PlotFormat plot_format_of(const std::string& path, const std::string& what);

struct VoltPlot {
  std::string title;
  // What the time axis counts; its unit (s, min or h) is added after it.
  std::string time_label = "time since the log started";
  std::vector<double> seconds;       // on that time base, rising
  std::vector<double> volts;         // one per entry of seconds
  std::vector<size_t> breaks;        // indices where the line starts afresh (the port was lost)
  std::vector<double> calibrations;  // seconds at which a calibration line arrived
  // For the legend, over every reading of the log (not only those drawn).
  double min = 0, max = 0, mean = 0;
  int width = 1200, height = 600;  // pixels (PNG) or points (SVG)
};

// Long logs are drawn with at most this many points per line: the lowest and highest reading
// of each slice of time, so spikes stay visible.
constexpr size_t kPlotMaxPoints = 4000;

// The whole picture, PNG or SVG bytes. Throws sim::UsageError if the plotting library lacks
// the format's driver (it is asked before anything is drawn, so a missing driver is an error
// of the plot alone and the program goes on).
std::string render_plot(const VoltPlot& plot, PlotFormat format);

}  // namespace sim
