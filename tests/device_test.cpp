// The complete device, end to end: voltmon-sim runs the unmodified firmware from power-up on
// the simulated board, and these tests look only at what the outside world sees: the bytes
// the host receives, the picture on the panel, the run summary and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/font.h"
#include "sim/subprocess.h"

namespace {

namespace fs = std::filesystem;

// Counts the ADC returns, as (count, times) runs in reading order.
using Counts = std::vector<std::pair<int, int>>;

constexpr int kWidth = 128;
constexpr int kHeight = 64;

// ---------------------------------------------------------------------------------------------
// The panel picture.

struct Picture {
  std::bitset<kWidth * kHeight> pixels;

  bool at(int x, int y) const { return pixels[static_cast<size_t>(y * kWidth + x)]; }
  void set(int x, int y) { pixels[static_cast<size_t>(y * kWidth + x)] = true; }
  void row(int y, int x0, int x1) {
    for (int x = x0; x <= x1; ++x) set(x, y);
  }
  void column(int x, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) set(x, y);
  }
  bool dark() const { return pixels.none(); }
  bool rows_dark(int y0, int y1) const {
    for (int y = y0; y <= y1; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (at(x, y)) return false;
    return true;
  }
  std::string ascii(int y0 = 0, int y1 = kHeight - 1) const {
    std::string out;
    for (int y = y0; y <= y1; ++y) {
      char label[8];
      std::snprintf(label, sizeof(label), "%2d ", y);
      out += label;
      for (int x = 0; x < kWidth; ++x) out += at(x, y) ? '#' : '.';
      out += '\n';
    }
    return out;
  }
};

// A binary PBM (P4) of 128 x 64, 1 = lit, rows of 16 bytes with the leftmost pixel in bit 7.
std::optional<Picture> parse_pbm(const std::string& bytes) {
  const std::string header = "P4\n128 64\n";
  if (bytes.size() != header.size() + kWidth / 8 * kHeight || bytes.compare(0, header.size(), header) != 0)
    return std::nullopt;
  Picture picture;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const auto byte = static_cast<uint8_t>(bytes[header.size() + static_cast<size_t>(y * 16 + x / 8)]);
      if (byte & (0x80 >> (x % 8))) picture.set(x, y);
    }
  return picture;
}

// The glyph the display kit draws for a byte of text.
const uint8_t* glyph_of(uint8_t byte) {
  const int index = byte >= 176 ? (byte + 1) % 256 : byte;
  return platform::kFont5x8[index];
}

// Draws `text` one byte per 6-pixel cell from column x, row y: what a line of text of the
// device looks like (five glyph columns, the sixth left dark).
void draw_text(Picture& picture, int x, int y, const std::string& text) {
  for (const char c : text) {
    const uint8_t* glyph = glyph_of(static_cast<uint8_t>(c));
    for (int col = 0; col < 5; ++col)
      for (int r = 0; r < 8; ++r)
        if (glyph[col] & (1u << r)) picture.set(x + col, y + r);
    x += 6;
  }
}

// Reads back a text line of `cells` cells from row y by matching each cell against the
// printable ASCII glyphs; '?' for a cell that matches none.
std::string read_text(const Picture& picture, int y, int cells) {
  std::string text;
  for (int cell = 0; cell < cells; ++cell) {
    char found = '?';
    for (int byte = 0x20; byte < 0x7F && found == '?'; ++byte) {
      const uint8_t* glyph = platform::kFont5x8[byte];
      bool same = true;
      for (int col = 0; col < 6 && same; ++col)
        for (int r = 0; r < 8 && same; ++r) {
          const bool lit = col < 5 && (glyph[col] & (1u << r));
          same = picture.at(cell * 6 + col, y + r) == lit;
        }
      if (same) found = static_cast<char>(byte);
    }
    text += found;
  }
  return text;
}

// Compares two pictures; names every text cell (line, cell, byte of `texts`) and trace pixel
// that differs, and shows both pictures.
::testing::AssertionResult same_picture(const Picture& actual, const Picture& expected,
                                        const std::vector<std::string>& texts = {}) {
  if (actual.pixels == expected.pixels) return ::testing::AssertionSuccess();
  std::ostringstream out;
  int reported = 0;
  std::vector<bool> cell_reported(static_cast<size_t>(8 * 22), false);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (actual.at(x, y) == expected.at(x, y)) continue;
      const int line = y / 8;
      const int cell = x / 6;
      if (line < static_cast<int>(texts.size()) && cell < 22) {
        const size_t key = static_cast<size_t>(line * 22 + cell);
        if (cell_reported[key]) continue;
        cell_reported[key] = true;
        out << "text line " << line << " cell " << cell;
        const std::string& text = texts[static_cast<size_t>(line)];
        if (cell < static_cast<int>(text.size())) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "0x%02X", static_cast<uint8_t>(text[static_cast<size_t>(cell)]));
          out << " (byte " << hex << ")";
        } else {
          out << " (past the end of the text)";
        }
        out << " differs\n";
      } else if (reported < 24) {
        out << "pixel (" << x << ", " << y << ") should be " << (expected.at(x, y) ? "lit" : "dark") << "\n";
        ++reported;
      }
    }
  out << "panel shows:\n" << actual.ascii() << "expected:\n" << expected.ascii();
  return ::testing::AssertionFailure() << out.str();
}

// ---------------------------------------------------------------------------------------------
// The run summary on standard error:
//   "voltmon-sim: N cycles in T s of virtual time, mean cycle M ms (start-up U s)"
//   "voltmon-sim: 0 cycles in T s of virtual time (start-up took U s)"
//   "voltmon-sim: 0 cycles in T s of virtual time (start-up did not complete)"

struct Summary {
  bool found = false;
  long cycles = -1;
  double seconds = -1;
  double mean_cycle_ms = -1;  // -1: no cycle completed
  double startup_s = -1;      // -1: start-up did not complete
};

Summary parse_summary(const std::string& err) {
  static const std::regex line(
      R"(voltmon-sim: (\d+) cycles in ([0-9.]+) s of virtual time(?:, mean cycle ([0-9.]+) ms \(start-up ([0-9.]+) s\)| \(start-up took ([0-9.]+) s\)| \(start-up did not complete\)))");
  std::smatch m;
  Summary s;
  if (!std::regex_search(err, m, line)) return s;
  s.found = true;
  s.cycles = std::stol(m[1]);
  s.seconds = std::stod(m[2]);
  if (m[3].matched) s.mean_cycle_ms = std::stod(m[3]);
  if (m[4].matched) s.startup_s = std::stod(m[4]);
  if (m[5].matched) s.startup_s = std::stod(m[5]);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Serial stream helpers.

// Splits at CR LF; every element keeps its CR LF. A tail without one is returned as the last
// element as it is.
std::vector<std::string> split_lines(const std::string& stream) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < stream.size()) {
    const size_t end = stream.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(stream.substr(start));
      break;
    }
    lines.push_back(stream.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::string kCalibrationLabel = "零点校准值: ";
const std::string kFailureMessage = "SSD1306初始化失败\r\n";

std::string report_line(int raw, int corrected, const char* filtered, const char* volts) {
  return "原始ADC值: " + std::to_string(raw) + "  零点校准后ADC值: " + std::to_string(corrected) +
         "  卡尔曼滤波后ADC: " + filtered + "  计算最终电压: " + volts + "V\r\n";
}

// A whole report line as the device writes it.
bool is_report_line(const std::string& line) {
  static const std::regex form(
      "原始ADC值: \\d+  零点校准后ADC值: \\d+  卡尔曼滤波后ADC: \\d+\\.\\d\\d  计算最终电压: \\d\\.\\d{4}V\r\n");
  return std::regex_match(line, form);
}

// The voltage field of a report line.
double voltage_of(const std::string& line) {
  const std::string label = "计算最终电压: ";
  const size_t at = line.find(label);
  return at == std::string::npos ? -1.0 : std::stod(line.substr(at + label.size()));
}

// ---------------------------------------------------------------------------------------------
// The fixture: a scratch directory of its own per test, inputs in it, outputs in its out/.

struct Outcome {
  int status = -1;  // exit status; -1 if the simulator did not exit normally
  std::string serial;
  std::optional<Picture> screen;
  std::string err;
  Summary summary;
};

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voltmon-device-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(out());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  fs::path out() const { return dir_ / "out"; }

  std::string write_file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // A counts file: each count repeated as often as it says, in order.
  std::string counts_file(const Counts& runs, const std::string& name = "counts.txt") {
    std::string content;
    for (const auto& [count, times] : runs)
      for (int i = 0; i < times; ++i) content += std::to_string(count) + "\n";
    return write_file(name, content);
  }
  std::string counts_input(const Counts& runs) { return "counts:" + counts_file(runs); }

  // Runs voltmon-sim with exactly these arguments; standard output and error are kept.
  Outcome run_raw(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VOLTMON_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const sim::ProcessResult process = sim::run_process(argv);
    Outcome result;
    result.status = process.status;
    result.serial = process.out;  // standard output, unless --serial names a file
    result.err = process.err;
    result.summary = parse_summary(result.err);
    return result;
  }

  // Runs with the serial stream and, if asked, the screen written into out/.
  Outcome run(std::vector<std::string> args, bool screen = false) {
    const std::string serial = (out() / "serial.txt").string();
    const std::string pbm = (out() / "screen.pbm").string();
    args.insert(args.end(), {"--serial", serial});
    if (screen) args.insert(args.end(), {"--screen", pbm});
    Outcome result = run_raw(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.summary.found) << "no run summary on standard error: " << result.err;
    result.serial = read_file(serial);
    if (screen) {
      result.screen = parse_pbm(read_file(pbm));
      EXPECT_TRUE(result.screen.has_value()) << "--screen did not give a 128 x 64 P4 picture";
    }
    return result;
  }

  std::vector<std::string> out_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out())) names.push_back(entry.path().filename().string());
    return names;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path dir_;
};

// The readout of the waveform screen on line 0, rows 8 and 9 always dark.
Picture waveform_screen(const std::string& shown) {
  Picture picture;
  draw_text(picture, 0, 0, "V: " + shown + "V  ");
  return picture;
}

// ---------------------------------------------------------------------------------------------
// Serial report.

TEST_F(Device, CompleteStartGivesTheCalibrationLineAndTheReportLinesByteForByte) {
  // 250 x 12 + 250 x 13 = 6250: the offset is 12.5, 36.5 after the start-up's adjustment.
  const Outcome r = run({"--input", counts_input({{12, 250}, {13, 250}, {537, 1}}), "--cycles", "30"});
  const std::vector<std::string> lines = split_lines(r.serial);
  ASSERT_EQ(lines.size(), 31u) << r.serial;
  EXPECT_EQ(lines[0], kCalibrationLabel + "12.50\r\n");

  const std::string steady = report_line(537, 500, "500.00", "1.6688");
  const std::string expected_first[] = {report_line(537, 500, "495.05", "1.6523"),
                                        report_line(537, 500, "497.63", "1.6609"),
                                        report_line(537, 500, "498.54", "1.6640")};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[1 + i], expected_first[i]) << "report line " << i + 1;
  EXPECT_NE(lines[20], steady) << "the 20th report line is still on its way to 500";
  for (size_t n = 21; n <= 30; ++n) EXPECT_EQ(lines[n], steady) << "report line " << n;
  for (size_t n = 1; n <= 30; ++n) EXPECT_EQ(lines[n].size(), 107u) << "report line " << n;
  EXPECT_EQ(r.summary.cycles, 30);
}

struct EdgeLine {
  const char* name;
  Counts counts;
  size_t line;  // 1-based report line
  std::string expected;
  size_t bytes;
};

TEST_F(Device, EdgeReportLines) {
  const EdgeLine cases[] = {
      {"input below the offset", {{12, 250}, {13, 250}, {20, 1}}, 1,
       report_line(20, 0, "0.00", "0.0000"), 102},
      {"1023 from power-up, first line", {{0, 500}, {1023, 1}}, 1, report_line(1023, 999, "989.12", "3.3013"), 108},
      {"1023 from power-up, 22nd line", {{0, 500}, {1023, 1}}, 22, report_line(1023, 999, "998.99", "3.3343"), 108},
      {"1023 from power-up, 23rd line", {{0, 500}, {1023, 1}}, 23, report_line(1023, 999, "999.00", "3.3343"), 108},
      {"1023 from power-up, 40th line", {{0, 500}, {1023, 1}}, 40, report_line(1023, 999, "999.00", "3.3343"), 108},
  };
  for (const EdgeLine& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"--input", counts_input(c.counts), "--cycles", std::to_string(c.line), "--seconds", "100"});
    const std::vector<std::string> lines = split_lines(r.serial);
    ASSERT_EQ(lines.size(), c.line + 1) << r.serial;
    EXPECT_EQ(lines[c.line], c.expected);
    EXPECT_EQ(lines[c.line].size(), c.bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Waveform screen.

// A 500-zero calibration puts the offset at 24.0, so a count of 24 + c reads as c.
constexpr int kZeroOffset = 24;

TEST_F(Device, FirstCycleAfterPowerUpShowsTheFlatHistoryAndTheNewSampleAtTheRightEdge) {
  // The first filter step gives 0.990108788 x the corrected count, so no whole count puts the
  // first cycle's voltage within rounding of 1.650 V (it would need 499.14..499.44): 499 gives
  // 494.064, 1.6490 V, ratio 0.49970, row 63 - (int)(0.4997 x 53) = 37. A zero first reading
  // and 948 in the second cycle (gain 0.521556377: 494.435, 1.65026 V, ratio 0.50008) gives
  // the same history: elements 0..126 are 0.0, element 127 lands on row 37, shown as 1.650.
  const struct {
    const char* name;
    Counts counts;
    int cycles;
    const char* shown;
  } cases[] = {
      {"first cycle, 499 above the offset", {{0, 500}, {kZeroOffset + 499, 1}}, 1, "1.649"},
      {"second cycle after a zero reading, 948", {{0, 500}, {0, 1}, {kZeroOffset + 948, 1}}, 2, "1.650"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run({"--input", counts_input(c.counts), "--cycles", std::to_string(c.cycles)}, true);
    ASSERT_TRUE(r.screen);
    Picture expected = waveform_screen(c.shown);
    expected.row(63, 0, 126);
    expected.column(127, 37, 50);  // 14 rows in the column of the upper end
    expected.column(126, 51, 63);  // 13 rows in the other
    EXPECT_TRUE(same_picture(*r.screen, expected, {"V: " + std::string(c.shown) + "V  "}));
  }
}

TEST_F(Device, RatioAboveFullScaleIsDrawnOnRow10AndShownAs3300) {
  // 999 corrected counts in the first cycle: 989.12, 3.3013 V, ratio 1.0004, stored as 1.0.
  // The jump from row 63 to row 10 (D = 53) lights 27 rows in each of the two columns.
  const Outcome r = run({"--input", counts_input({{0, 500}, {1023, 1}}), "--cycles", "1"}, true);
  ASSERT_TRUE(r.screen);
  Picture expected = waveform_screen("3.300");
  expected.row(63, 0, 126);
  expected.column(127, 10, 36);
  expected.column(126, 37, 63);
  EXPECT_TRUE(same_picture(*r.screen, expected, {"V: 3.300V  "}));
  ASSERT_FALSE(split_lines(r.serial).empty());
  EXPECT_EQ(split_lines(r.serial).back(), report_line(1023, 999, "989.12", "3.3013"))
      << "the serial report carries the true voltage";
}

TEST_F(Device, SteadyInputDrawsAFlatTraceOnItsRowWithItsReadout) {
  // After 200 cycles at a steady count every sample in the history has settled (from step 35
  // on the estimate no longer moves), so the trace is one row across all 128 columns.
  const struct {
    int corrected;
    int row;
    const char* shown;
  } cases[] = {
      {0, 63, "0.000"},    // 0 V
      {1, 63, "0.000"},    // 0.00334 V: below the 0.005 V threshold of the readout
      {2, 63, "0.007"},    // 0.00668 V
      {15, 63, "0.050"},   // 0.0501 V, ratio 0.01517
      {18, 63, "0.060"},   // ratio 0.01821: still the bottom row
      {19, 62, "0.063"},   // ratio 0.01922: row 62 begins at 1/53
      {300, 47, "1.001"},  // ratio 0.30342
      {494, 37, "1.649"},  // ratio 0.49964
      {500, 37, "1.669"},  // ratio 0.50571
      {986, 11, "3.291"},  // ratio 0.99725
      {988, 11, "3.298"},  // ratio 0.99928: the last count below full scale
      {989, 10, "3.300"},  // ratio 1.00029, stored as 1.0
      {999, 10, "3.300"},  // the largest corrected count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("corrected count " + std::to_string(c.corrected));
    const Outcome r = run({"--input", counts_input({{0, 500}, {kZeroOffset + c.corrected, 1}}), "--cycles", "200", "--seconds", "100"}, true);
    ASSERT_TRUE(r.screen);
    Picture expected = waveform_screen(c.shown);
    expected.row(c.row, 0, kWidth - 1);
    EXPECT_TRUE(same_picture(*r.screen, expected, {"V: " + std::string(c.shown) + "V  "}));
  }
}

TEST_F(Device, ReadoutStaysOnRows0To6AndAgreesWithTheReportedVoltageOnEveryKindOfInput) {
  // Rows 7 to 9 separate the readout from the trace on every frame; the readout is the stored
  // (limited) sample, so it follows the serial voltage up to 3.3 V and shows 0.000 below 5 mV;
  // every column carries part of the trace.
  const char* inputs[] = {"demo", "sine:1.65,1.6,0.37", "square:0.1,3.2,0.6", "ramp:0,3.4,9", "const:3.35"};
  const int cycles[] = {1, 17, 64, 128, 131};
  for (const char* input : inputs)
    for (const int n : cycles) {
      SCOPED_TRACE(std::string(input) + ", cycle " + std::to_string(n));
      const Outcome r = run({"--input", input, "--cycles", std::to_string(n), "--seconds", "100"}, true);
      ASSERT_TRUE(r.screen);
      EXPECT_TRUE(r.screen->rows_dark(7, 9)) << r.screen->ascii(0, 12);
      const std::string readout = read_text(*r.screen, 0, 21);
      ASSERT_TRUE(std::regex_match(readout, std::regex(R"(V: \d\.\d{3}V {12})"))) << "readout '" << readout << "'\n"
                                                                                   << r.screen->ascii(0, 9);
      const std::vector<std::string> lines = split_lines(r.serial);
      ASSERT_FALSE(lines.empty());
      const double volts = voltage_of(lines.back());
      const double expected = volts < 0.005 ? 0.0 : std::min(volts, 3.3);
      EXPECT_NEAR(std::stod(readout.substr(3)), expected, 0.00051) << lines.back();
      for (int x = 0; x < kWidth; ++x) {
        bool lit = false;
        for (int y = 10; y < kHeight; ++y) lit = lit || r.screen->at(x, y);
        EXPECT_TRUE(lit) << "column " << x << " shows no trace";
      }
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up screens.

TEST_F(Device, CalibrationScreenStaysUpWhileTheOffsetIsMeasured) {
  const Outcome r = run({"--input", counts_input({{0, 1}}), "--seconds", "0.3"}, true);
  ASSERT_TRUE(r.screen);
  Picture expected;
  draw_text(expected, 0, 0, "精密ADC校准中...");
  EXPECT_TRUE(same_picture(*r.screen, expected, {"精密ADC校准中..."}));
  EXPECT_EQ(r.serial, "") << "the calibration line comes at the end of the calibration";
}

TEST_F(Device, OffsetScreenShowsTheAdjustedOffsetWithoutWrapping) {
  const struct {
    const char* name;
    Counts counts;
    const char* calibration;  // the measured mean on the serial port
    const char* shown;        // the offset with the adjustment, on the screen
  } cases[] = {
      {"all 0", {{0, 500}}, "0.00", "24.00"},
      {"sum 6250", {{12, 250}, {13, 250}}, "12.50", "36.50"},
      {"all 1023: 21 cells, the last ending at column 125", {{1023, 500}}, "1023.00", "1047.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1.55 s: in the start-up pause, before the first cycle's frame.
    const Outcome r = run({"--input", counts_input(c.counts), "--seconds", "1.55"}, true);
    ASSERT_TRUE(r.screen);
    EXPECT_EQ(r.summary.cycles, 0);
    const std::string line0 = "零点校准: " + std::string(c.shown);
    const std::string line1 = "开始监测...";
    Picture expected;
    draw_text(expected, 0, 0, line0);
    draw_text(expected, 0, 8, line1);
    EXPECT_TRUE(same_picture(*r.screen, expected, {line0, line1}));
    EXPECT_EQ(r.serial, kCalibrationLabel + c.calibration + "\r\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Timing and faults.

TEST_F(Device, NormalRunTiming) {
  const Outcome r = run({"--seconds", "10"});
  EXPECT_NEAR(r.summary.startup_s, 1.55, 0.02) << r.err;
  EXPECT_GE(r.summary.mean_cycle_ms, 74.0) << r.err;
  EXPECT_LE(r.summary.mean_cycle_ms, 78.0) << r.err;
  EXPECT_EQ(r.summary.seconds, 10.0);
  // About 13 cycles a second once started.
  EXPECT_NEAR(static_cast<double>(r.summary.cycles), (10.0 - 1.55) / 0.076, 3.0) << r.err;
  const std::vector<std::string> lines = split_lines(r.serial);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines[0], kCalibrationLabel));
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(is_report_line(lines[i])) << "line " << i << ": " << lines[i];
}

TEST_F(Device, DisplayMemoryFailureSendsOnlyTheFailureMessageAndDrawsNothing) {
  const Outcome r = run({"--no-display-memory", "--seconds", "5"}, true);
  EXPECT_EQ(r.serial, kFailureMessage);
  ASSERT_TRUE(r.screen);
  EXPECT_TRUE(r.screen->dark()) << r.screen->ascii();
  EXPECT_EQ(r.summary.cycles, 0);
  EXPECT_EQ(r.summary.startup_s, -1) << "start-up never completes: " << r.err;
  EXPECT_EQ(r.summary.seconds, 5.0) << "the halt keeps the device running until the end";
}

TEST_F(Device, WithoutAPanelStartUpCompletesAndCyclesComeALittleUnder20ASecond) {
  const Outcome r = run({"--no-panel", "--seconds", "10"}, true);
  ASSERT_TRUE(r.screen);
  EXPECT_TRUE(r.screen->dark());
  const std::vector<std::string> lines = split_lines(r.serial);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(starts_with(lines[0], kCalibrationLabel));
  EXPECT_GE(lines.size() - 1, 150u);
  EXPECT_LE(lines.size() - 1, 200u);
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(is_report_line(lines[i])) << lines[i];
  EXPECT_GT(r.summary.mean_cycle_ms, 50.0) << r.err;
  EXPECT_LT(r.summary.mean_cycle_ms, 52.0) << r.err;
  EXPECT_GT(r.summary.startup_s, 1.5);
  EXPECT_LT(r.summary.startup_s, 1.55) << "the frame transfers of start-up cost about 1 ms without a panel";
}

TEST_F(Device, WithoutAHostTheDeviceRunsTheSameAndNothingIsReceived) {
  const Outcome normal = run({"--seconds", "10"});
  const Outcome none = run({"--host", "none", "--seconds", "10"});
  EXPECT_EQ(none.serial, "");
  EXPECT_EQ(none.summary.cycles, normal.summary.cycles);
  EXPECT_EQ(none.summary.mean_cycle_ms, normal.summary.mean_cycle_ms);
  EXPECT_EQ(none.summary.startup_s, normal.summary.startup_s);
}

TEST_F(Device, LateHostSeesOnlyWholeReportLinesFromTheMomentItOpens) {
  // A write while the port is closed is dropped whole, and the pieces of one line go out at
  // one instant, so a host that opens late starts on a line boundary. What it sees is the
  // tail of what a host present from power-up sees.
  const Outcome normal = run({"--seconds", "10"});
  const std::vector<std::string> all = split_lines(normal.serial);
  ASSERT_GT(all.size(), 100u);
  const struct {
    double opens_at;
    bool sees_calibration;
  } cases[] = {{0.3, true}, {1.0, false}, {1.5521, false}, {3.0, false}, {5.5, false}, {9.9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("opens at " + std::to_string(c.opens_at) + " s");
    char host[48];
    std::snprintf(host, sizeof(host), "opens-at:%g", c.opens_at);
    const Outcome late = run({"--host", host, "--seconds", "10"});
    EXPECT_EQ(late.summary.cycles, normal.summary.cycles) << "opening the port does not change the timing";
    const std::vector<std::string> seen = split_lines(late.serial);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(starts_with(seen[0], kCalibrationLabel), c.sees_calibration) << seen[0];
    for (size_t i = c.sees_calibration ? 1 : 0; i < seen.size(); ++i)
      EXPECT_TRUE(is_report_line(seen[i])) << "line " << i << ": " << seen[i];
    EXPECT_TRUE(ends_with(normal.serial, late.serial)) << "not the tail of the full stream";
    // Lines start every 75 ms or so from 1.552 s on.
    const double lines_after = std::max(0.0, 10.0 - std::max(c.opens_at, 1.552)) / 0.075;
    EXPECT_NEAR(static_cast<double>(seen.size() - (c.sees_calibration ? 1 : 0)), lines_after, 2.0);
  }
}

TEST_F(Device, HostThatStopsReadingCostsOneStallOfAboutOneSecond) {
  const Outcome normal = run({"--seconds", "10"});
  const Outcome normal_cycles = run({"--cycles", "120", "--seconds", "100"});
  for (const char* at : {"0.2", "3", "6"}) {
    SCOPED_TRACE(std::string("stops reading at ") + at);
    const std::string host = std::string("stops-reading-at:") + at;
    const Outcome stalled = run({"--host", host, "--seconds", "10"});
    const long lost = normal.summary.cycles - stalled.summary.cycles;
    EXPECT_GE(lost, 12) << stalled.err;
    EXPECT_LE(lost, 14) << stalled.err;
    EXPECT_TRUE(starts_with(normal.serial, stalled.serial)) << "what was received is the start of the full stream";
    EXPECT_LT(stalled.serial.size(), normal.serial.size());

    // The same number of cycles takes one second longer, never two: the stall comes once.
    const Outcome stalled_cycles = run({"--host", host, "--cycles", "120", "--seconds", "100"});
    EXPECT_EQ(stalled_cycles.summary.cycles, 120);
    const double extra = stalled_cycles.summary.seconds - normal_cycles.summary.seconds;
    EXPECT_GT(extra, 0.95);
    EXPECT_LT(extra, 1.10);
  }
}

// ---------------------------------------------------------------------------------------------
// The command line.

TEST_F(Device, CommandLineErrorsExitWith2AndLeaveNoOutputFile) {
  const std::string bad_counts = write_file("bad_counts.txt", "12\n13\nabc\n14\n");
  const std::string big_counts = write_file("big_counts.txt", "0\n1024\n");
  const std::string bad_csv = write_file("bad.csv", "0,1.0\n1.5,2.0\n2.0;3.0\n");
  const std::string good_counts = counts_file({{0, 500}, {600, 1}}, "good.txt");
  const std::string missing = (dir_ / "missing.txt").string();
  const std::string serial = (out() / "serial.txt").string();
  const std::string pbm = (out() / "screen.pbm").string();
  const std::string no_dir = (out() / "no-such-dir").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> message;  // all of these on standard error
  } cases[] = {
      {"unknown flag", {"--bogus"}, {"--bogus"}},
      {"flag without its value", {"--seconds"}, {"--seconds"}},
      {"negative seconds", {"--seconds", "-1"}, {"--seconds", "-1"}},
      {"unknown host mode", {"--host", "sometimes"}, {"--host", "sometimes"}},
      {"sine with two values", {"--input", "sine:1,2"}, {"sine"}},
      {"unknown input kind", {"--input", "triangle:1,2,3"}, {"triangle"}},
      {"counts file with a word", {"--input", "counts:" + bad_counts}, {"bad_counts.txt:3", "abc"}},
      {"counts file with a count above 1023", {"--input", "counts:" + big_counts}, {"big_counts.txt:2", "1024"}},
      {"csv file with a bad line", {"--input", "csv:" + bad_csv}, {"bad.csv:3"}},
      {"counts file missing", {"--input", "counts:" + missing}, {"missing.txt", "cannot read"}},
      {"csv file missing", {"--input", "csv:" + missing}, {"missing.txt", "cannot read"}},
      {"serial into a missing directory", {"--input", "counts:" + good_counts, "--serial", no_dir + "/s.txt"},
       {"--serial", "cannot write"}},
      {"screen into a missing directory", {"--input", "counts:" + good_counts, "--screen", no_dir + "/x.pbm"},
       {"--screen", "cannot write"}},
      {"screen of an unknown kind", {"--screen", (out() / "x.bmp").string()}, {"--screen", ".pbm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Every output the run could produce goes into out/; args given later win.
    args.insert(args.begin(), {"--serial", serial, "--screen", pbm});
    const Outcome r = run_raw(args);
    EXPECT_EQ(r.status, 2) << r.err;
    for (const std::string& needle : c.message) EXPECT_THAT(r.err, ::testing::HasSubstr(needle));
    EXPECT_FALSE(r.summary.found) << "nothing ran";
    EXPECT_EQ(r.serial, "") << "nothing on standard output";
    EXPECT_THAT(out_entries(), ::testing::IsEmpty()) << "an output file (or its temporary) was left behind";
  }
}

TEST_F(Device, InputThatIsADirectoryIsReportedAsUnreadable) {
  // A directory opens as a stream but cannot be read: the message has to say so, not that the
  // file holds no data.
  for (const char* kind : {"counts:", "csv:"}) {
    SCOPED_TRACE(kind);
    const Outcome r = run_raw({"--input", kind + dir_.string(), "--serial", (out() / "serial.txt").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::HasSubstr("cannot read")) << r.err;
    EXPECT_THAT(out_entries(), ::testing::IsEmpty());
  }
}

TEST_F(Device, HelpNamesEveryFlagAndExitsWith0) {
  const Outcome r = run_raw({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* flag : {"--seconds", "--cycles", "--input", "--serial", "--screen", "--host", "--no-panel",
                           "--no-display-memory", "--quiet", "--help"})
    EXPECT_THAT(r.serial, ::testing::HasSubstr(flag));
  for (const char* form : {"const:V", "sine:MEAN,AMPL,HZ", "square:LOW,HIGH,HZ", "ramp:FROM,TO,SECONDS", "csv:FILE",
                           "counts:FILE", "demo", "reading", "none", "opens-at:S", "stops-reading-at:S"})
    EXPECT_THAT(r.serial, ::testing::HasSubstr(form));
  EXPECT_FALSE(r.summary.found) << "--help runs nothing";
}

TEST_F(Device, OutputsAreWholeAfterASuccessfulRun) {
  // The default serial destination is standard output; with --serial FILE and --screen the
  // files appear complete and nothing else is left in the directory.
  const Outcome to_stdout = run_raw({"--input", counts_input({{0, 500}, {600, 1}}), "--cycles", "3"});
  EXPECT_EQ(to_stdout.status, 0);
  const Outcome to_file = run({"--input", counts_input({{0, 500}, {600, 1}}), "--cycles", "3"}, true);
  EXPECT_EQ(to_stdout.serial, to_file.serial);
  EXPECT_EQ(split_lines(to_file.serial).size(), 4u);
  std::vector<std::string> names = out_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"screen.pbm", "serial.txt"}));
}

}  // namespace
