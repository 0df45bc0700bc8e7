// Voltage plots through PLplot.
#include "capture/plot.h"

#include <plplot.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "sim/error.h"

// The font configuration that the cairo drivers load through pango is cached for the life of
// the process and never freed: LeakSanitizer, in the sanitizer build, is told so.
// A search for drivers that found none is left where the library gave up: what it had
// allocated by then stays (a few bytes, once).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libplplot.so\n"; }

namespace sim {

PlotFormat plot_format_of(const std::string& path, const std::string& what) {
  std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (path.size() > 4 && ext == ".png") return PlotFormat::png;
  if (path.size() > 4 && ext == ".svg") return PlotFormat::svg;
  throw UsageError(what + " '" + path + "': the name must end in .png or .svg");
}

namespace {

// Colour map 0 entries used below.
enum Colour { kBackground = 0, kInk = 1, kTrace = 2, kCalibration = 3, kGrid = 4, kCount = 5 };

// Where the library's fatal errors go while its drivers are looked for: PLplot calls its exit
// handler before it ends the process, and this one returns to has_driver() instead.
std::jmp_buf* driver_search = nullptr;

int back_to_driver_search(const char*) { std::longjmp(*driver_search, 1); }

bool has_driver(const char* name) {
  // The library fills arrays of the caller's, as many entries as `n` says on the way in.
  std::vector<const char*> menu(128), devices(128);
  const char** menu_at = menu.data();
  const char** devices_at = devices.data();
  int n = static_cast<int>(devices.size());
  // Without any driver at all the library would end the process ("IMMEDIATE EXIT"); its exit
  // handler jumps back here first. Only C frames of the library lie between.
  std::jmp_buf search;
  driver_search = &search;
  plsexit(back_to_driver_search);
  // Its complaints while looking (a driver folder it cannot open) are kept, not printed: the
  // caller's error says what is missing.
  PLINT code = 0;
  char complaint[1024] = "";  // the library's messages are shorter
  plsError(&code, complaint);
  volatile bool listed = false;
  if (setjmp(search) == 0) {
    plgDevs(&menu_at, &devices_at, &n);
    listed = true;
  }
  plsexit(nullptr);
  plsError(nullptr, nullptr);
  driver_search = nullptr;
  if (!listed) return false;
  for (int i = 0; i < n && i < static_cast<int>(devices.size()); ++i)
    if (devices[i] && std::strcmp(devices[i], name) == 0) return true;
  return false;
}

// The readings to draw, one polyline per stretch between breaks; a long stretch keeps the
// lowest and highest reading of each time slice, in their order.
std::vector<std::pair<std::vector<double>, std::vector<double>>> lines_of(const VoltPlot& plot, double scale) {
  std::vector<std::pair<std::vector<double>, std::vector<double>>> lines;
  const size_t n = std::min(plot.seconds.size(), plot.volts.size());
  if (n == 0) return lines;
  const double t0 = plot.seconds.front();
  const double span = std::max(plot.seconds[n - 1] - t0, 1e-9);
  const size_t slices = kPlotMaxPoints / 2;
  const bool thin = n > kPlotMaxPoints;
  std::vector<size_t> starts = {0};
  for (size_t b : plot.breaks)
    if (b > 0 && b < n) starts.push_back(b);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  starts.push_back(n);
  for (size_t s = 0; s + 1 < starts.size(); ++s) {
    std::vector<double> xs, ys;
    const auto put = [&](size_t i) {
      xs.push_back(plot.seconds[i] / scale);
      ys.push_back(plot.volts[i]);
    };
    size_t i = starts[s];
    const size_t end = starts[s + 1];
    while (i < end) {
      if (!thin) {
        put(i++);
        continue;
      }
      const auto slice = [&](size_t k) { return static_cast<size_t>((plot.seconds[k] - t0) / span * slices); };
      const size_t here = slice(i);
      size_t lo = i, hi = i, j = i;
      for (; j < end && slice(j) == here; ++j) {
        if (plot.volts[j] < plot.volts[lo]) lo = j;
        if (plot.volts[j] > plot.volts[hi]) hi = j;
      }
      put(std::min(lo, hi));
      if (lo != hi) put(std::max(lo, hi));
      i = j;
    }
    lines.emplace_back(std::move(xs), std::move(ys));
  }
  return lines;
}

}  // namespace

std::string render_plot(const VoltPlot& plot, PlotFormat format) {
  const char* driver = format == PlotFormat::png ? "pngcairo" : "svgcairo";
  if (!has_driver(driver))
    throw UsageError(std::string("the plotting library has no ") + driver + " driver (Debian: plplot-driver-cairo)");

  // Seconds, minutes or hours on the time axis, whichever reads best for the log's length.
  const double last = plot.seconds.empty() ? 0.0 : plot.seconds.back();
  double scale = 1.0;
  const char* unit = "s";
  if (last > 3 * 3600.0) {
    scale = 3600.0;
    unit = "h";
  } else if (last > 300.0) {
    scale = 60.0;
    unit = "min";
  }
  const double x_max = std::max(last / scale, 1.0 / scale);

  double y_lo = 0.0, y_hi = 3.5;
  if (!plot.volts.empty()) {
    const auto [lo, hi] = std::minmax_element(plot.volts.begin(), plot.volts.end());
    const double pad = std::max(0.05 * (*hi - *lo), 0.02);
    y_lo = std::max(0.0, *lo - pad);
    y_hi = *hi + pad;
  }

  // The library closes the file it was given when the plot ends; a stream in memory is whole
  // once closed.
  char* bytes = nullptr;
  size_t length = 0;
  std::FILE* out = open_memstream(&bytes, &length);
  if (!out) throw UsageError(std::string("cannot draw the plot: ") + std::strerror(errno));
  PLINT previous = 0;
  plgstrm(&previous);
  PLINT stream = 0;
  plmkstrm(&stream);
  plsdev(driver);
  plsfile(out);
  plspage(format == PlotFormat::png ? 90.0 : 72.0, format == PlotFormat::png ? 90.0 : 72.0, plot.width, plot.height, 0,
          0);
  plscmap0n(kCount);
  plscol0(kBackground, 255, 255, 255);
  plscol0(kInk, 0, 0, 0);
  plscol0(kTrace, 31, 90, 180);
  plscol0(kCalibration, 200, 40, 40);
  plscol0(kGrid, 210, 210, 210);
  plinit();
  pladv(0);
  plschr(0.0, 0.9);
  plvpor(0.08, 0.74, 0.12, 0.92);
  plwind(0.0, x_max, y_lo, y_hi);

  plcol0(kGrid);
  plbox("g", 0.0, 0, "g", 0.0, 0);
  plcol0(kInk);
  plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
  const std::string x_label = plot.time_label + " (" + unit + ")";
  pllab(x_label.c_str(), "voltage (V)", plot.title.c_str());

  // Calibration lines: the device (re)started there.
  plcol0(kCalibration);
  pllsty(2);
  plwidth(1.5);
  for (double at : plot.calibrations) {
    PLFLT xs[2] = {at / scale, at / scale};
    PLFLT ys[2] = {y_lo, y_hi};
    plline(2, xs, ys);
  }
  pllsty(1);

  plcol0(kTrace);
  plwidth(1.2);
  for (auto& [xs, ys] : lines_of(plot, scale)) plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
  if (plot.volts.empty()) {
    plcol0(kInk);
    plptex(x_max / 2, (y_lo + y_hi) / 2, 1.0, 0.0, 0.5, "no readings");
  }

  // The legend, right of the plot: the two lines, then the figures.
  const auto volts_text = [&](const char* name, double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s %.4f V", name, v);
    return std::string(text);
  };
  std::vector<std::string> texts = {std::to_string(plot.volts.size()) + " readings",
                                    "calibration line (" + std::to_string(plot.calibrations.size()) + ")"};
  if (plot.volts.empty()) {
    texts.push_back("no readings");
  } else {
    texts.push_back(volts_text("min", plot.min));
    texts.push_back(volts_text("max", plot.max));
    texts.push_back(volts_text("mean", plot.mean));
  }
  const PLINT n = static_cast<PLINT>(texts.size());
  std::vector<const char*> text_ptrs;
  for (const std::string& t : texts) text_ptrs.push_back(t.c_str());
  std::vector<PLINT> opts(n, PL_LEGEND_NONE), text_colours(n, kInk), line_colours(n, kInk), line_styles(n, 1);
  std::vector<PLFLT> line_widths(n, 1.0);
  opts[0] = opts[1] = PL_LEGEND_LINE;
  line_colours[0] = kTrace;
  line_colours[1] = kCalibration;
  line_styles[1] = 2;
  line_widths[0] = 1.2;
  line_widths[1] = 1.5;
  PLFLT width = 0, height = 0;
  plwidth(1.0);
  pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
           PL_POSITION_RIGHT | PL_POSITION_OUTSIDE | PL_POSITION_VIEWPORT, 0.015, 0.0, 0.06, kBackground, kInk, 1, n, 1,
           n, opts.data(), 1.0, 0.7, 2.0, 0.0, text_colours.data(), text_ptrs.data(), nullptr, nullptr, nullptr,
           nullptr, line_colours.data(), line_styles.data(), line_widths.data(), nullptr, nullptr, nullptr, nullptr);
  plend1();
  plsstrm(previous);
  std::string picture(bytes ? bytes : "", length);
  std::free(bytes);
  return picture;
}

}  // namespace sim
