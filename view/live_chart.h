// The logger's live chart in a terminal: the voltage of the last minute drawn in braille
// characters (2 x 4 dots a character), the calibration lines marked under the time axis, and
// the latest values and counts beneath. Rendering is plain text, so a test can read it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace sim {

class LiveChart {
 public:
  static constexpr double kWindowSeconds = 60.0;

  // A reading at `seconds` since the log started; `fresh` starts a new stretch of line (after
  // the port was lost).
  void add(double seconds, double volts, bool fresh = false);
  void calibration(double seconds);
  // Forgets what lies before the window that ends at `now`.
  void trim(double now);

  struct Text {
    std::string title;   // the line above the chart
    std::string latest;  // the lines below it
    std::string counts;
    double now = 0;       // right edge of the window, seconds since the log started
    size_t columns = 80;  // terminal size
    size_t rows = 24;
  };
  std::string render(const Text& text) const;

 private:
  struct Point {
    double seconds, volts;
    bool fresh;
  };
  std::deque<Point> points_;
  std::deque<double> calibrations_;
};

}  // namespace sim
