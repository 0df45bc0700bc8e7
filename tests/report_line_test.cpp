// The device's serial stream read back into values: which lines are read, what they give, and
// that nothing in a stream (cuts, garbage, endless lines) confuses the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/report_line.h"
#include "sim/text.h"

namespace {

using sim::LineKind;

const std::string kWorked = "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V";

TEST(ReportLine, TheDeviceLinesGiveTheirValuesAsWritten) {
  const sim::Line line = sim::parse_line(kWorked + "\r");
  ASSERT_EQ(line.kind, LineKind::report);
  EXPECT_EQ(line.report.raw, 537);
  EXPECT_EQ(line.report.calibrated, 500);
  EXPECT_EQ(line.report.filtered, std::strtod("495.05", nullptr));
  EXPECT_EQ(line.report.volts, std::strtod("1.6523", nullptr));
  EXPECT_EQ(line.report.raw_text, "537");
  EXPECT_EQ(line.report.calibrated_text, "500");
  EXPECT_EQ(line.report.filtered_text, "495.05");
  EXPECT_EQ(line.report.volts_text, "1.6523");

  const sim::Line edge = sim::parse_line("原始ADC值: 1023  零点校准后ADC值: 999  卡尔曼滤波后ADC: 999.00  计算最终电压: 3.3343V");
  ASSERT_EQ(edge.kind, LineKind::report);
  EXPECT_EQ(edge.report.raw, 1023);
  EXPECT_EQ(edge.report.volts, std::strtod("3.3343", nullptr));

  const sim::Line zero = sim::parse_line("原始ADC值: 0  零点校准后ADC值: 0  卡尔曼滤波后ADC: 0.00  计算最终电压: 0.0000V");
  ASSERT_EQ(zero.kind, LineKind::report);
  EXPECT_EQ(zero.report.volts, 0.0);

  // The widest whole part the device's float formatting writes: ten digits.
  const sim::Line wide = sim::parse_line("原始ADC值: 5  零点校准后ADC值: 0  卡尔曼滤波后ADC: 0.00  计算最终电压: 4294967295.0000V");
  ASSERT_EQ(wide.kind, LineKind::report);
  EXPECT_EQ(wide.report.volts_text, "4294967295.0000");
  EXPECT_EQ(wide.report.volts, 4294967295.0);

  const sim::Line calibration = sim::parse_line("零点校准值: 12.50");
  ASSERT_EQ(calibration.kind, LineKind::calibration);
  EXPECT_EQ(calibration.calibration, 12.5);
  EXPECT_EQ(calibration.calibration_text, "12.50");

  EXPECT_EQ(sim::parse_line("SSD1306初始化失败").kind, LineKind::display_failure);
}

TEST(ReportLine, LinesNotExactlyAsTheDeviceWritesThemAreUnreadable) {
  const std::vector<std::string> lines = {
      "",
      "ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",   // cut at the front
      kWorked.substr(0, kWorked.size() - 1),                                              // no unit
      kWorked.substr(0, 60),                                                              // cut short
      kWorked + "V",                                                                      // trailing bytes
      "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.0  计算最终电压: 1.6523V",   // one decimal
      "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.652V",   // three decimals
      "原始ADC值: 0537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",  // leading zero
      "原始ADC值: 5  零点校准后ADC值: 0  卡尔曼滤波后ADC: 0.00  计算最终电压: 42949672950.0000V",  // eleven digits
      "原始ADC值: 1024  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",  // beyond 10 bits
      "原始ADC值: 537  零点校准后ADC值: 538  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",   // more than raw
      "原始ADC值: -1  零点校准后ADC值: 0  卡尔曼滤波后ADC: 0.00  计算最终电压: 0.0000V",       // a sign
      "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: ovf  计算最终电压: 1.6523V",       // not a number
      "原始ADC值: 537 零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",    // one space
      "原始ADC值： 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",  // full-width colon
      "原始ADC值: 5\xff""7  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V",  // garbled byte
      "零点校准值: 12.5",
      "零点校准值: 12.50 ",
      "零点校准值: 1048.00",                                                              // above any mean
      "SSD1306初始化失败!",
      "hello",
  };
  for (const std::string& text : lines) {
    const sim::Line line = sim::parse_line(text);
    EXPECT_EQ(line.kind, LineKind::unreadable) << text;
    EXPECT_EQ(line.report.raw, 0) << text;
    EXPECT_TRUE(line.report.volts_text.empty()) << text;
  }
}

// A stream as a PC gets it: the first line cut by a late open, a reset, garbage, bytes that
// are not UTF-8.
const std::string kStream = std::string("00.05  计算最终电压: 1.6523V\r\n") + "零点校准值: 0.00\r\n" + kWorked + "\r\n" +
                            "\x1b[2J\xfe\xff\r\n" + "\r\n" + kWorked + "\n" + "零点校准值: 12.50\r\n" +
                            "SSD1306初始化失败\r\n" + kWorked.substr(0, 20);

TEST(ReportReader, CountsEveryKindWhateverTheChunksTheStreamArrivesIn) {
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, kStream.size()}) {
    sim::ReportReader reader;
    std::vector<LineKind> kinds;
    for (size_t at = 0; at < kStream.size(); at += chunk) {
      const size_t n = std::min(chunk, kStream.size() - at);
      reader.feed(reinterpret_cast<const uint8_t*>(kStream.data()) + at, n,
                  [&](const sim::Line& line, std::string_view) { kinds.push_back(line.kind); });
    }
    const std::vector<LineKind> expected = {LineKind::unreadable,  LineKind::calibration, LineKind::report,
                                            LineKind::unreadable,  LineKind::unreadable,  LineKind::report,
                                            LineKind::calibration, LineKind::display_failure};
    EXPECT_EQ(kinds, expected) << "chunks of " << chunk;
    const sim::StreamCounts& c = reader.counts();
    EXPECT_EQ(c.lines, 8u);
    EXPECT_EQ(c.reports, 2u);
    EXPECT_EQ(c.calibrations, 2u);
    EXPECT_EQ(c.display_failures, 1u);
    EXPECT_EQ(c.unreadable, 3u);
  }
}

TEST(LineSplitter, AnEndlessLineIsHeldToItsLimitAndNeverReadsAsValid) {
  sim::ReportReader reader;
  const std::string junk(100000, 'x');
  std::vector<size_t> lengths;
  const auto sink = [&](const sim::Line& line, std::string_view text) {
    EXPECT_EQ(line.kind, LineKind::unreadable);
    lengths.push_back(text.size());
  };
  reader.feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), sink);
  // A valid line after an endless prefix is still part of that one long line.
  const std::string rest = kWorked + "\r\n";
  reader.feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), sink);
  EXPECT_EQ(lengths, std::vector<size_t>{sim::LineSplitter::kMaxLineBytes});
  EXPECT_EQ(reader.counts().unreadable, 1u);
  EXPECT_EQ(reader.counts().reports, 0u);

  // Once the port goes away, the unfinished line is forgotten.
  sim::LineSplitter splitter;
  const std::string half = kWorked.substr(0, 30);
  splitter.feed(reinterpret_cast<const uint8_t*>(half.data()), half.size(), {});
  EXPECT_EQ(splitter.pending(), half);
  splitter.drop_pending();
  EXPECT_TRUE(splitter.pending().empty());
}

TEST(LineSplitter, ALineAtTheLimitKeepsWhatFitsWhateverTheChunks) {
  // Bytes before the line end, and the lengths passed on: a CR is dropped only when the whole
  // line, CR included, fitted.
  const struct {
    size_t bytes;
    const char* end;
    size_t passed;
  } cases[] = {
      {510, "\r\n", 510}, {511, "\r\n", 512}, {512, "\r\n", 512}, {600, "\r\n", 512},
      {511, "\n", 511},    {512, "\n", 512},    {0, "\r\n", 0},     {0, "\n", 0},
  };
  for (const auto& c : cases) {
    const std::string stream = std::string(c.bytes, 'x') + c.end + "next\n";
    for (size_t chunk : {size_t{1}, size_t{7}, stream.size()}) {
      sim::LineSplitter splitter;
      std::vector<std::string> lines;
      for (size_t at = 0; at < stream.size(); at += chunk)
        splitter.feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, std::min(chunk, stream.size() - at),
                      [&](std::string_view line) { lines.emplace_back(line); });
      ASSERT_EQ(lines.size(), 2u) << c.bytes << " in chunks of " << chunk;
      EXPECT_EQ(lines[0].size(), c.passed) << c.bytes << " in chunks of " << chunk;
      EXPECT_EQ(lines[0].find_first_not_of('x'), c.passed > c.bytes ? c.bytes : std::string::npos);
      EXPECT_EQ(lines[1], "next") << "the line after starts afresh";
    }
  }
}

TEST(Excerpt, UntrustedTextIsShortAndPrintable) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"12 volts", 60, "12 volts"},
      {"a\tb\r\n", 60, "a\\tb\\r\\n"},
      {"\x1b[2J", 60, "\\x1B[2J"},
      {"back\\slash", 60, "back\\\\slash"},
      {"\x7f\xc2\x9b", 60, "\\x7F\\xC2\\x9B"},          // DEL and the C1 control CSI
      {"\xff\xc0\xaf", 60, "\\xFF\\xC0\\xAF"},          // not UTF-8, an overlong slash
      {"\xed\xa0\x80", 60, "\\xED\\xA0\\x80"},          // a surrogate
      {"零点校准值", 60, "零点校准值"},
      {"零点校准值", 7, "零点..."},                      // cut at a character boundary
      {std::string(10000000, 'a'), 5, "aaaaa..."},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::excerpt(c.text, c.max), c.shown) << c.shown;
}

}  // namespace
