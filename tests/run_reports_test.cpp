// The reports CI reads: JUnit XML that stays well-formed whatever the device's stream holds
// (garbled bytes, control characters, markup), and JSON that never fails on invalid UTF-8.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture/json_summary.h"
#include "sim/subprocess.h"
#include "file_helpers.h"

namespace {

TEST(JunitText, EscapesMarkupAndReplacesWhatXmlCannotHold) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
      {"device text kept", "零点校准值: 12.50\r\n", "零点校准值: 12.50\n"},
      {"control characters", std::string("a\x01" "b\x1b[2Jc\x7f", 9), "a\\x01b\\x1B[2Jc\\x7F"},
      {"tab and newline kept", "a\tb\nc", "a\tb\nc"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"a cut character", "\xe7\x94", "\\xE7\\x94"},
      {"a stray continuation byte", "x\x80y", "x\\x80y"},
      {"an overlong form", "\xc0\xaf", "\\xC0\\xAF"},
      {"a UTF-16 surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"four bytes", "\xf0\x9f\x94\x8b", "\xf0\x9f\x94\x8b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sim::xml_escape(c.in), c.out);
  }
}

TEST(JunitText, OneTestsuiteWithATestcasePerRunAndItsFailure) {
  const std::vector<nlohmann::json> runs = {
      {{"scenario", "a.yaml"}, {"name", "first"}, {"result", "passed"}, {"wall_seconds", 0.25}, {"serial_tail", "ok\r\n"}},
      {{"scenario", "b.yaml"},
       {"name", "second <b>"},
       {"result", "failed"},
       {"wall_seconds", 0.5},
       {"failed_step", {{"file", "b.yaml"}, {"line", 7}, {"message", "b.yaml:7: delay: broke, at 1.000 s"}}},
       {"serial_tail", std::string("bad \x01 byte")}},
      {{"scenario", "c.yaml"}, {"name", "c.yaml"}, {"result", "error"}, {"message", "c.yaml:1:1: not valid YAML"}},
  };
  const std::string xml = sim::junit_xml(runs);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"3\" failures=\"1\" errors=\"1\"", 0), 0u)
      << xml;
  size_t suites = 0;
  for (size_t at = 0; (at = xml.find("<testsuite ", at)) != std::string::npos; ++at) ++suites;
  EXPECT_EQ(suites, 1u);
  EXPECT_NE(xml.find("<testcase name=\"first\" classname=\"a.yaml\" file=\"a.yaml\" time=\"0.250\">"), std::string::npos);
  EXPECT_NE(xml.find("<testcase name=\"second &lt;b&gt;\""), std::string::npos);
  EXPECT_NE(xml.find("<failure message=\"b.yaml:7: delay: broke, at 1.000 s\" type=\"failed\">b.yaml:7: delay: broke, at "
                     "1.000 s</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<system-out>bad \\x01 byte</system-out>"), std::string::npos);
  EXPECT_NE(xml.find("<error message=\"c.yaml:1:1: not valid YAML\" type=\"error\">"), std::string::npos);
  EXPECT_EQ(xml.find("<failure", xml.find("name=\"first\"")), xml.find("<failure")) << "the passed case has none";
  const std::string end = "    </testcase>\n  </testsuite>\n</testsuites>\n";
  EXPECT_EQ(xml.substr(xml.size() - end.size()), end);
}

TEST(JunitText, TheSuiteSaysWhenAndWhereItRanAndABootLoaderEndingSaysSo) {
  const std::vector<nlohmann::json> runs = {
      {{"scenario", "touch.yaml"}, {"name", "touch"}, {"result", "boot-loader"}, {"failed_step", nullptr},
       {"boot_loader_seconds", 1.777}},
      {{"scenario", "stop.yaml"}, {"name", "stop"}, {"result", "interrupted"}, {"failed_step", nullptr}},
  };
  const std::string xml = sim::junit_xml(runs, {"2026-12-25T10:11:12", "bench<1>"});
  EXPECT_NE(xml.find("<testsuite name=\"voltmon-sim scenarios\" tests=\"2\" failures=\"0\" errors=\"2\" time=\"0.000\" "
                     "timestamp=\"2026-12-25T10:11:12\" hostname=\"bench&lt;1&gt;\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error message=\"the board restarted into its USB boot loader at 1.777 s\" type=\"boot-loader\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<error message=\"the run was interrupted\" type=\"interrupted\">"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("did not finish"), std::string::npos) << xml;

  // Stamped by default with now, in JUnit's form, and this machine's name.
  const sim::SuiteStamp now = sim::SuiteStamp::now();
  EXPECT_TRUE(std::regex_match(now.timestamp, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << now.timestamp;
  EXPECT_FALSE(now.hostname.empty());
}

// Several scenario files, one of them malformed, with --junit: the others run, the XML is
// written with the malformed one as an error at its FILE:LINE:COLUMN, and the exit status is the
// worst of them (the malformed file's 2, the boot loader's 4). The malformed file alone: its XML
// all the same. Without a JUnit report, a malformed file stops everything before anything runs.
TEST(JunitReport, AMalformedScenarioAmongSeveralIsAnErrorInTheXml) {
  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "junit-good.yaml", bad = dir + "junit-bad.yaml", touch = dir + "junit-touch.yaml";
  const std::string xml = dir + "junit-several.xml";
  test_files::put(good, "name: good\nsteps:\n  - wait-serial: \"零点校准值: \"\n");
  test_files::put(bad, "name: bad\nsteps:\n  - wait-cycles: many\n");
  test_files::put(touch, "name: touch\nsteps:\n  - wait-serial: \"零点校准值: \"\n  - host: touch-1200\n  - delay: 1s\n");
  std::remove(xml.c_str());
  const sim::ProcessResult r = sim::run_process({VOLTMON_SIM_PATH, "--scenario", good, "--scenario", bad, "--scenario",
                                                 touch, "--junit", xml, "--quiet"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find(bad + ":3:18: wait-cycles: expected a whole number"), std::string::npos) << r.err;
  const std::string text = test_files::read(xml);
  EXPECT_NE(text.find("tests=\"3\" failures=\"0\" errors=\"2\""), std::string::npos) << text;
  EXPECT_NE(text.find("<testcase name=\"good\""), std::string::npos) << text;
  EXPECT_NE(text.find("<error message=\"" + bad + ":3:18: wait-cycles: expected a whole number"), std::string::npos) << text;
  EXPECT_NE(text.find("<error message=\"the board restarted into its USB boot loader at "), std::string::npos) << text;
  EXPECT_NE(text.find(" timestamp=\""), std::string::npos);
  EXPECT_NE(text.find(" hostname=\""), std::string::npos);

  // A malformed file alone: the XML all the same, with its one error.
  std::remove(xml.c_str());
  const sim::ProcessResult alone = sim::run_process({VOLTMON_SIM_PATH, "--scenario", bad, "--junit", xml, "--quiet"});
  EXPECT_EQ(alone.status, 2) << alone.err;
  const std::string one = test_files::read(xml);
  EXPECT_NE(one.find("tests=\"1\" failures=\"0\" errors=\"1\""), std::string::npos) << one;
  EXPECT_NE(one.find("<error message=\"" + bad + ":3:18: wait-cycles: expected a whole number"), std::string::npos) << one;

  std::remove(xml.c_str());
  const sim::ProcessResult plain =
      sim::run_process({VOLTMON_SIM_PATH, "--scenario", good, "--scenario", bad, "--json", xml, "--quiet"});
  EXPECT_EQ(plain.status, 2);
  EXPECT_FALSE(test_files::exists(xml)) << "nothing ran, nothing was written";
}

TEST(JsonText, InvalidUtf8FromTheDeviceIsReplacedNotThrown) {
  const std::string text = sim::json_text({{{"serial_tail", std::string("ok \xe7\x94 cut")}}});
  const nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["runs"][0]["serial_tail"], "ok \xef\xbf\xbd cut");
  EXPECT_EQ(text.back(), '\n');
}

// Doubles come out as the shortest plain decimal that reads back as them, whatever the JSON
// writer would print (it writes 0.001298 as 0.0012979999999999999 and 1e-9 with an exponent);
// whole numbers and strings that look like numbers are left as they are.
TEST(JsonText, NumbersAreTheShortestPlainDecimalOfTheirDouble) {
  const struct {
    nlohmann::json value;
    const char* text;
  } cases[] = {{0.001298, "0.001298"},   {0.000649, "0.000649"},   {0.002596, "0.002596"}, {1e-9, "0.000000001"},
               {3.0, "3.0"},             {-2.5, "-2.5"},           {-0.0, "-0.0"},         {1.5928, "1.5928"},
               {12345678.25, "12345678.25"}, {42, "42"},           {-7, "-7"},             {"1.0e-9", "\"1.0e-9\""},
               {"q\"0.0012979999999999999", "\"q\\\"0.0012979999999999999\""}};
  for (const auto& c : cases) {
    const std::string text = sim::json_text({{{"x", c.value}}});
    const std::string::size_type at = text.find("\"x\": ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string written = text.substr(at + 5, text.find('\n', at) - at - 5);
    EXPECT_EQ(written, c.text) << c.value.dump();
    EXPECT_EQ(nlohmann::json::parse(text)["runs"][0]["x"], c.value) << "reads back as the same value: " << written;
  }
}

// The summary's figures carry the places they mean: volts to 0.1 mV (as the device writes
// them), wall seconds to the microsecond, the mean cycle to the nanosecond, virtual seconds to
// the nanosecond; never the tail of a binary fraction.
TEST(JsonSummary, FiguresCarryThePlacesTheyMean) {
  const std::string json = ::testing::TempDir() + "summary-places.json";
  const std::string csv = ::testing::TempDir() + "summary-places.csv";
  const sim::ProcessResult r = sim::run_process({VOLTMON_SIM_PATH, "--cycles", "90", "--adc-noise", "40", "--json",
                                                 json, "--csv", csv, "--quiet", "--serial", "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = test_files::read(json);
  const std::map<std::string, size_t> places = {
      {"min", 4}, {"max", 4}, {"mean", 4}, {"last", 4}, {"wall_seconds", 6}, {"mean_cycle_ms", 6},
      {"virtual_seconds", 9}, {"startup_seconds", 9}, {"started_seconds", 9}, {"ended_seconds", 9}};
  const std::regex number("\"([a-z_]+)\": (-?[0-9]+)(\\.[0-9]+)?(e-?[0-9]+)?[,\n]");
  size_t seen = 0;
  for (auto m = std::sregex_iterator(text.begin(), text.end(), number); m != std::sregex_iterator(); ++m) {
    const std::string key = (*m)[1], fraction = (*m)[3];
    EXPECT_FALSE((*m)[4].matched) << key << ": no exponent";
    const auto limit = places.find(key);
    if (limit == places.end()) continue;
    ++seen;
    EXPECT_LE(fraction.empty() ? 0 : fraction.size() - 1, limit->second) << key << ": " << (*m)[0];
  }
  EXPECT_GE(seen, 7u) << text;
  // The mean is the mean of the lines, to 0.1 mV.
  std::istringstream rows(test_files::read(csv));
  std::string row;
  std::getline(rows, row);
  double sum = 0;
  size_t n = 0;
  while (std::getline(rows, row)) {
    std::vector<std::string> cells;
    std::istringstream split(row);
    for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 5u) << row;
    sum += std::stod(cells[4]);
    ++n;
  }
  ASSERT_EQ(n, 90u);
  std::smatch mean;
  ASSERT_TRUE(std::regex_search(text, mean, std::regex("\"mean\": ([0-9.]+)")));
  EXPECT_NEAR(std::stod(mean[1]), sum / 90, 0.00005);
}

}  // namespace
