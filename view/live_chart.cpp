// The live chart of the logger.
#include "view/live_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "view/view.h"

namespace sim {

// Keeps voltage readings and calibration times in two deques and draws the last minute of them as
// lines of text. Readings and calibrations are appended as they come, trim() drops old ones from
// the front, and render() changes nothing and filters by time itself. Both deques must be filled
// in time order, since trim() stops at the first entry it keeps.
void LiveChart::add(double seconds, double volts, bool fresh) { points_.push_back({seconds, volts, fresh}); }

void LiveChart::calibration(double seconds) { calibrations_.push_back(seconds); }

// The newest reading stays however old it is, so the next one still has a point to be joined to.
void LiveChart::trim(double now) {
  const double from = now - kWindowSeconds;
  // Keep one point before the window, so the line enters it from the left edge.
  while (points_.size() > 1 && points_[1].seconds < from) points_.pop_front();
  while (!calibrations_.empty() && calibrations_.front() < from) calibrations_.pop_front();
}

namespace {

// Up to 999.999 the text is 9 characters wide, which kLabel in render() counts on to keep the axis
// straight.
std::string volts_label(double v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%7.3f V", v);
  return text;
}

}  // namespace

std::string LiveChart::render(const Text& text) const {
  constexpr size_t kLabel = 9;  // "  3.300 V" then the axis
  const size_t columns = std::max<size_t>(text.columns, 30);
  const size_t cells_w = columns - kLabel - 2;
  // Six rows go to the title, axis, marks, ticks, latest and counts: 24 rows leave 18 for the
  // chart. With 10 or fewer it stays 4 high.
  const size_t cells_h = text.rows > 10 ? std::min<size_t>(text.rows - 6, 40) : 4;
  const size_t dots_w = cells_w * 2, dots_h = cells_h * 4;
  const double from = text.now - kWindowSeconds;

  // The voltage range of what is in the window, never narrower than 0.1 V.
  double lo = 0, hi = 0;
  bool any = false;
  for (const Point& p : points_) {
    if (p.seconds < from) continue;
    lo = any ? std::min(lo, p.volts) : p.volts;
    hi = any ? std::max(hi, p.volts) : p.volts;
    any = true;
  }
  if (!any) lo = 0, hi = 3.3;
  // Widening a flat trace also keeps to_y from dividing by zero: a steady 3.3 V gets 3.25 to 3.35.
  if (hi - lo < 0.1) {
    const double mid = (hi + lo) / 2;
    lo = std::max(0.0, mid - 0.05);
    hi = lo + 0.1;
  }

  std::vector<uint8_t> cells(cells_w * cells_h, 0);
  const auto plot = [&](long x, long y) {
    // Drops the parts of a line outside the chart, such as its start at the point kept from before
    // the window.
    if (x < 0 || y < 0 || x >= static_cast<long>(dots_w) || y >= static_cast<long>(dots_h)) return;
    // OR lets lines share a character: dot (5, 6) falls in column 2 of row 1.
    cells[(y / 4) * cells_w + x / 2] |= kBrailleDot[y % 4][x % 2];
  };
  const auto to_x = [&](double s) {
    return std::lround((s - from) / kWindowSeconds * (static_cast<double>(dots_w) - 1));
  };
  const auto to_y = [&](double v) { return std::lround((hi - v) / (hi - lo) * (static_cast<double>(dots_h) - 1)); };
  // Straight runs between consecutive readings of a stretch.
  for (size_t i = 0; i < points_.size(); ++i) {
    const long x1 = to_x(points_[i].seconds), y1 = to_y(points_[i].volts);
    if (i == 0 || points_[i].fresh) {
      plot(x1, y1);
      continue;
    }
    long x0 = to_x(points_[i - 1].seconds), y0 = to_y(points_[i - 1].volts);
    // Bresenham's line: dy is negative, and both tests use the error from before either step, so a
    // diagonal move is possible.
    const long dx = std::labs(x1 - x0), dy = -std::labs(y1 - y0);
    const long sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    long err = dx + dy;
    for (;;) {
      plot(x0, y0);
      if (x0 == x1 && y0 == y1) break;
      const long e2 = 2 * err;
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
  }

  std::string out = fit_width(text.title + "   (^: calibration line)", columns) + "\n";
  for (size_t row = 0; row < cells_h; ++row) {
    if (row == 0)
      out += volts_label(hi) + " ┤";
    else if (row == cells_h - 1)
      out += volts_label(lo) + " ┤";
    else
      out += std::string(kLabel, ' ') + " │";
    for (size_t c = 0; c < cells_w; ++c) append_braille(out, cells[row * cells_w + c]);
    out += "\n";
  }
  out += std::string(kLabel, ' ') + " └";
  std::string marks(cells_w, ' ');
  for (double at : calibrations_) {
    const long x = to_x(at) / 2;
    if (x >= 0 && x < static_cast<long>(cells_w)) marks[static_cast<size_t>(x)] = '^';
  }
  for (size_t c = 0; c < cells_w; ++c) out += "─";
  out += "\n" + std::string(kLabel + 2, ' ') + marks + "\n";
  std::string ticks = "-60 s";
  const std::string middle = "-30 s", end = "now";
  const size_t mid_at = cells_w / 2 - middle.size() / 2;
  // The comparison keeps the unsigned subtraction from wrapping on a narrow chart.
  ticks += std::string(mid_at > ticks.size() ? mid_at - ticks.size() : 1, ' ') + middle;
  ticks += std::string(cells_w > ticks.size() + end.size() ? cells_w - ticks.size() - end.size() : 1, ' ') + end;
  out += fit_width(std::string(kLabel + 2, ' ') + ticks, columns) + "\n";
  out += fit_width(text.latest, columns) + "\n";
  out += fit_width(text.counts, columns);
  return out;
}

}  // namespace sim
