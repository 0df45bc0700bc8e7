// Plots of a log: PNG and SVG from PLplot, the voltage line and the calibration marks where
// they belong, and spikes kept when a long log is thinned for drawing.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/plot.h"
#include "file_helpers.h"
#include "sim/error.h"
#include "sim/subprocess.h"

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool blue(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[2] > 140 && p[0] < 110 && p[2] > p[1] + 40;
  }
  bool red(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[0] > 150 && p[1] < 110 && p[2] < 110;
  }
  // Columns in which some row has a pixel of the colour.
  template <typename F>
  std::vector<int> columns(F colour, int y0, int y1) const {
    std::vector<int> out;
    for (int x = 0; x < width; ++x)
      for (int y = y0; y < y1; ++y)
        if ((this->*colour)(x, y)) {
          out.push_back(x);
          break;
        }
    return out;
  }
};

Picture decode(const std::string& png) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return p;
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  return p;
}

sim::VoltPlot ramp_with_calibration() {
  sim::VoltPlot plot;
  plot.title = "voltmon-log  /dev/ttyACM0";
  for (int i = 0; i <= 400; ++i) {
    plot.seconds.push_back(i * 0.075);
    plot.volts.push_back(0.5 + 2.5 * i / 400.0);
  }
  plot.calibrations = {15.0};
  plot.min = 0.5;
  plot.max = 3.0;
  plot.mean = 1.75;
  return plot;
}

TEST(LogPlot, APngWithTheVoltageLineAndTheCalibrationMarked) {
  const Picture p = decode(sim::render_plot(ramp_with_calibration(), sim::PlotFormat::png));
  ASSERT_EQ(p.width, 1200);
  ASSERT_EQ(p.height, 600);
  // The plot area takes the left three quarters (the legend is right of it, from column 888
  // on); the rising line crosses it.
  constexpr int kPlotRight = 880;
  std::vector<int> blue;
  for (int x : p.columns(&Picture::blue, 50, 550))
    if (x < kPlotRight) blue.push_back(x);
  ASSERT_GT(blue.size(), 500u) << "the voltage line runs across the plot";
  // The calibration at 15 s of 30 s is a red mark in the middle of the plot area.
  const std::vector<int> red = p.columns(&Picture::red, 80, 500);
  ASSERT_FALSE(red.empty());
  const int middle = (blue.front() + blue.back()) / 2;
  bool mark_in_middle = false;
  for (int x : red) mark_in_middle |= std::abs(x - middle) < 15;
  EXPECT_TRUE(mark_in_middle) << "no calibration mark near column " << middle;
  // The line rises: its left end is lower (a larger row) than its right end.
  const auto row_of = [&](int x) {
    for (int y = 0; y < p.height; ++y)
      if (p.blue(x, y)) return y;
    return -1;
  };
  EXPECT_GT(row_of(blue.front() + 5), row_of(blue.back() - 60));

  sim::VoltPlot no_calibration = ramp_with_calibration();
  no_calibration.calibrations.clear();
  const Picture q = decode(sim::render_plot(no_calibration, sim::PlotFormat::png));
  std::vector<int> red_in_plot;
  for (int x : q.columns(&Picture::red, 80, 500))
    if (x < kPlotRight) red_in_plot.push_back(x);
  EXPECT_TRUE(red_in_plot.empty()) << "a mark without a calibration at column " << red_in_plot.front();
}

TEST(LogPlot, ASpikeInAMillionReadingsStaysVisible) {
  sim::VoltPlot plot;
  for (int i = 0; i < 1000000; ++i) {
    plot.seconds.push_back(i * 0.075);
    plot.volts.push_back(i == 654321 ? 3.3 : 1.0 + 0.001 * (i % 7));
  }
  plot.min = 1.0;
  plot.max = 3.3;
  plot.mean = 1.003;
  const Picture p = decode(sim::render_plot(plot, sim::PlotFormat::png));
  ASSERT_EQ(p.width, 1200);
  // The top of the value range is at the top of the plot area.
  EXPECT_FALSE(p.columns(&Picture::blue, 50, 120).empty()) << "the spike was thinned away";
}

TEST(LogPlot, AnSvgAndAPlotOfNothing) {
  const std::string svg = sim::render_plot(ramp_with_calibration(), sim::PlotFormat::svg);
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("</svg>"), std::string::npos) << "the document is whole";
  EXPECT_NE(svg.find("width=\"1200pt\""), std::string::npos);

  const Picture empty = decode(sim::render_plot(sim::VoltPlot{}, sim::PlotFormat::png));
  EXPECT_EQ(empty.width, 1200) << "axes without readings, no failure";
}

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "logplot-" + name; }

std::string report(int raw, const char* volts) {
  return "原始ADC值: " + std::to_string(raw) + "  零点校准后ADC值: " + std::to_string(raw) +
         "  卡尔曼滤波后ADC: 100.00  计算最终电压: " + volts + "V\r\n";
}

// A recording rising from 0.5 V to 3.0 V over 400 report lines.
std::string rising_recording() {
  std::string s = "零点校准值: 0.00\r\n";
  for (int i = 0; i <= 400; ++i) {
    char volts[16];
    std::snprintf(volts, sizeof(volts), "%.4f", 0.5 + 2.5 * i / 400.0);
    s += report(150 + 2 * (i / 4), volts);
  }
  return s;
}

// A recording is read at once: drawn against the host's clock it would be one vertical line at
// 0 s. It is drawn along the device's own time, 76 ms a report line, whether it is named or
// piped in (its lines then all come in at once, far faster than the device writes them).
TEST(LogPlot, ARecordingIsDrawnAlongTheDevicesTimeNotAtOneInstant) {
  const std::string input = temp("rising.txt"), plot = temp("rising.png");
  test_files::put(input, rising_recording());
  for (const std::string& line : {std::string(VOLTMON_LOG_PATH) + " '" + input + "'",
                                  "cat '" + input + "' | " + VOLTMON_LOG_PATH + " -"}) {
    SCOPED_TRACE(line);
    std::remove(plot.c_str());
    const sim::ProcessResult r =
        sim::run_process({"/bin/sh", "-c", line + " --csv /dev/null --plot '" + plot + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = decode(test_files::read(plot));
    ASSERT_EQ(p.width, 1200);
    std::vector<int> blue;
    for (int x : p.columns(&Picture::blue, 50, 550))
      if (x < 880) blue.push_back(x);
    EXPECT_GT(blue.size(), 500u) << "the line runs across the plot, not up one column";
  }
}

// Where PLplot has no driver for the format (its cairo drivers are a package of their own), the
// plot alone fails: a clear message and exit status 2, the other outputs and the summary
// written, and none of the library's own last words.
TEST(LogPlot, AMissingDriverFailsThePlotAloneWithStatusTwo) {
  const std::string input = temp("nodriver.txt"), csv = temp("nodriver.csv"), plot = temp("nodriver.png");
  const std::string empty = temp("no-drivers"), absent = temp("no-such-folder");
  test_files::put(input, rising_recording());
  mkdir(empty.c_str(), 0700);
  for (const std::string& folder : {empty, absent}) {
    SCOPED_TRACE(folder);
    std::remove(csv.c_str());
    std::remove(plot.c_str());
    const sim::ProcessResult r = sim::run_process({"/bin/sh", "-c",
                                                   "PLPLOT_DRV_DIR='" + folder + "' exec " + VOLTMON_LOG_PATH + " '" +
                                                       input + "' --csv '" + csv + "' --plot '" + plot + "'"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("voltmon-log: --plot " + plot + ": the plotting library has no pngcairo driver"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("PLPLOT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("402 lines: 401 report lines"), std::string::npos) << "the summary: " << r.err;
    const std::string rows = test_files::read(csv);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 402) << "the CSV whole";
    EXPECT_FALSE(test_files::exists(plot));
  }
}

TEST(LogPlot, TheFormatComesFromTheName) {
  EXPECT_EQ(sim::plot_format_of("log.png", "--plot"), sim::PlotFormat::png);
  EXPECT_EQ(sim::plot_format_of("dir/Log.SVG", "--plot"), sim::PlotFormat::svg);
  for (const char* bad : {"log.pdf", "png", ".png", "log", "log.png.txt"}) {
    try {
      sim::plot_format_of(bad, "--plot");
      ADD_FAILURE() << bad;
    } catch (const sim::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("--plot '" + std::string(bad) + "': the name must end in .png or .svg"),
                std::string::npos);
    }
  }
}

}  // namespace
