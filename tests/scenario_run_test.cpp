// Scenarios run by voltmon-sim, end to end: the example scenarios of scenarios/ (the device's
// stories) pass; steps take effect at their instant and waits follow one another; a failing
// step stops the run with FILE:LINE and the virtual time and the outputs are still whole;
// several scenarios run side by side with JUnit and JSON reports; and the run flags' own
// scenario keeps its limits.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/subprocess.h"
#include "file_helpers.h"
#include "sim_process.h"

namespace {

// The tests hand the simulator a YAML scenario or bare flags, run it as a child process, and judge
// the run by its exit status, its standard error and the report files it leaves. Status 0 goes
// with a run that ended as asked, 1 with a failed step, and 2 with a scenario or output that could
// not be used. Times are virtual and so repeatable: a normal start-up takes 1.552 s and a
// measurement cycle about 75 ms, and the expected instants and counts below follow from those two
// figures.
const std::string kScenarios = std::string(VOLTMON_SOURCE_DIR) + "/scenarios";

// The names are fixed, not unique to a run, so a file stays until something overwrites it, and a
// test that checks that nothing was written has to delete it first. TempDir() ends with a
// separator, so the prefix can follow it directly.
std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "scenario-run-" + name; }

constexpr auto slurp = test_files::read;
using test_files::exists;

// A scenario written to a temporary file.
std::string scenario(const std::string& name, const std::string& yaml) {
  const std::string path = temp(name + ".yaml");
  // The unnamed stream is closed at the end of this statement, so the whole text is in the file
  // before a simulator is started on it. A second scenario of the same name replaces the first, as
  // happens for each row of the table of step cases.
  std::ofstream(path, std::ios::binary) << yaml;
  return path;
}

// Runs voltmon-sim in the test's temporary folder (where scenarios write their pictures).
sim::ProcessResult sim_in_temp(std::vector<std::string> args) { return sim_run(std::move(args), ::testing::TempDir()); }

// A folder that cannot be opened gives an empty list, not an error; the size check in the first
// test below is what turns that into a failure instead of a loop that passes without running
// anything.
std::vector<std::string> example_scenarios() {
  std::vector<std::string> files;
  if (DIR* d = opendir(kScenarios.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The size test keeps size() - 5 from wrapping round on short names such as "." and "..",
      // and being strict it also passes over a file called just ".yaml".
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) files.push_back(kScenarios + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order. Sorting fixes the order of the arguments, and so the order in which
  // the reports are expected to list the runs.
  std::sort(files.begin(), files.end());
  return files;
}

// parse throws on text that is not complete JSON, so a missing or cut-off report fails the test
// that asked for it.
nlohmann::json json_of(const std::string& path) { return nlohmann::json::parse(slurp(path)); }

TEST(ExampleScenarios, EveryStoryOfTheDevicePasses) {
  const std::vector<std::string> files = example_scenarios();
  ASSERT_GE(files.size(), 6u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // The runs follow one another, so they can share one serial file, each overwriting the last.
    // Without --serial the stream would go to standard output.
    const sim::ProcessResult r = sim_in_temp({"--scenario", file, "--serial", temp("example.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(file + ": passed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopped: every step passed"), std::string::npos) << r.err;
  }
}

TEST(ExampleScenarios, RunSideBySideWithJunitAndJsonReports) {
  const std::vector<std::string> files = example_scenarios();
  std::vector<std::string> args = {"-j", "3", "--junit", temp("all.xml"), "--json", temp("all.json")};
  for (const std::string& f : files) args.insert(args.end(), {"--scenario", f});
  const sim::ProcessResult r = sim_in_temp(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string xml = slurp(temp("all.xml"));
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // same idiom is used on the serial text further down.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites", 0), 0u) << xml.substr(0, 200);
  // The expected count comes from the folder, so adding an example scenario needs no change here.
  EXPECT_NE(xml.find("tests=\"" + std::to_string(files.size()) + "\" failures=\"0\" errors=\"0\""), std::string::npos);
  EXPECT_EQ(xml.find("<failure"), std::string::npos);
  // One testcase per file, in the order given, and results reported in that order.
  size_t at = 0, said = 0;
  const nlohmann::json runs = json_of(temp("all.json")).at("runs");
  ASSERT_EQ(runs.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Each search starts where the previous one matched, so a file listed out of order is not
    // found. Once a search gives npos the later ones start from there and fail too, so the first
    // file named in the failures is the one to look at.
    at = xml.find("file=\"" + files[i] + "\"", at);
    EXPECT_NE(at, std::string::npos) << files[i];
    said = r.err.find(files[i] + ": passed", said);
    EXPECT_NE(said, std::string::npos) << files[i];
    EXPECT_EQ(runs[i]["scenario"], files[i]);
    EXPECT_EQ(runs[i]["result"], "passed");
  }
}

// Waits share a position in the stream: each looks on from where the previous match ended,
// including text that came in while other steps ran. A fail-on instead looks only at what arrives
// after it is reached. That is why the same calibration line satisfies a late wait with a 1 ms
// timeout, yet does not trip a fail-on placed one cycle after it.
TEST(ScenarioSteps, WaitsFollowOneAnotherAndFailOnLooksOnlyAhead) {
  // The instants in the messages can be worked out. In the second case the first wait ends with
  // the first report line at 1.552 s, and the next gives up 2 s later, at 3.552 s. Two cycles
  // after start-up is 1.552 + 2 * 0.075 = 1.702 s, hence "at 1.7"; such shortened endings match by
  // prefix and leave the last digits open.
  struct Case {
    const char* what;
    std::string steps;
    int status;
    // Begins with the file's bare name and the step's line; empty means that only the status is
    // checked.
    std::string message;
  } cases[] = {
      {"A then B in the stream's order", "  - wait-serial: \"零点校准值\"\n  - wait-serial: \"原始ADC值\"\n", 0, ""},
      {"B arrived before A: not seen", "  - wait-serial: \"原始ADC值\"\n  - wait-serial: {text: \"零点校准值\", timeout: 2s}\n",
       1, "s.yaml:6: wait-serial: '零点校准值' not seen within 2 s, at 3.552 s of virtual time"},
      {"a wait sees what arrived while the steps before it ran",
       "  - wait-cycles: 3\n  - wait-serial: {text: \"零点校准值\", timeout: 1ms}\n  - wait-serial: {regex: '^原始ADC值: ', timeout: 1ms}\n",
       0, ""},
      {"fail-on after the text has passed", "  - wait-serial: \"零点校准值\"\n  - wait-cycles: 1\n  - fail-on: \"零点校准值\"\n"
       "  - wait-cycles: 3\n", 0, ""},
      {"fail-on before it", "  - fail-on: \"零点校准值\"\n  - wait-cycles: 3\n", 1,
       "s.yaml:5: fail-on: '零点校准值' arrived, at 0.5"},
      {"a regex on a report line", "  - fail-on: {regex: '计算最终电压: [1-9]'}\n  - wait-cycles: 3\n", 0, ""},
      {"expect-report needs its lines", "  - wait-cycles: 2\n  - expect-report: {raw: [0, 0], lines: 5}\n", 1,
       "s.yaml:6: expect-report: wanted the last 5 report lines, the host has received 2, at 1.7"},
      {"expect-report out of range", "  - wait-cycles: 2\n  - expect-report: {volts: [1, 2], lines: 2}\n", 1,
       "s.yaml:6: expect-report: volts 0.0000 outside [1, 2] in report line 1 of the last 2"},
      {"the scenario's timeout", "  - wait-cycles: 1000\n", 1,
       "s.yaml:5: wait-cycles: still waiting when the scenario's timeout of 4 s ran out, at 4.000 s of virtual time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = scenario("s", std::string("# test\ninput: const:0\ntimeout: 4s\nsteps:\n") + c.steps);
    const sim::ProcessResult r = sim_in_temp({"--scenario", path, "--serial", temp("s.txt")});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.message.empty()) {
      // The message already starts with "s.yaml", so those 6 characters are cut from the path
      // before the two are joined.
      EXPECT_NE(r.err.find("voltmon-sim: " + path.substr(0, path.size() - 6) + c.message), std::string::npos) << r.err;
    }
  }
}

TEST(ScenarioSteps, InputsStartAtTheirInstant) {
  // A falling ramp set at about 3 s starts from its top there (from power-up it would be at
  // 2.3 V); a counts sequence starts with its first count at the next conversion.
  const std::string counts = temp("seq.counts");
  // Closed at the end of the statement, so both counts are on disk before the simulator reads
  // them.
  std::ofstream(counts) << "100\n200\n";
  // The 20 cycles put the ramp's start near 1.552 + 20 * 0.075 = 3.05 s. It falls 0.33 V a second,
  // about 0.025 V or 8 counts in one cycle, so a ramp begun at its top still reads at least 1015,
  // while one counted from power-up would read near 716. The three cycles after the counts input
  // read 100, 200 and 200: the last count is held when the file runs out.
  const std::string path = scenario("inputs", "input: const:0\nsteps:\n"
                                              "  - wait-cycles: 20\n"
                                              "  - set-input: ramp:3.3,0,10\n"
                                              "  - wait-cycles: 1\n"
                                              "  - expect-report: {raw: [1015, 1023], lines: 1}\n"
                                              "  - set-input: counts:" + counts + "\n"
                                              "  - wait-cycles: 1\n"
                                              "  - expect-report: {raw: [100, 100], lines: 1}\n"
                                              "  - wait-cycles: 2\n"
                                              "  - expect-report: {raw: [200, 200], lines: 2}\n");
  const sim::ProcessResult r = sim_in_temp({"--scenario", path, "--serial", temp("inputs.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ScenarioSteps, HostStepsChangeWhatArrives) {
  const std::string path = scenario("host", "input: const:0\nsteps:\n"
                                            "  - wait-cycles: 5\n"
                                            "  - host: close\n"
                                            "  - delay: 2s\n"
                                            "  - host: open\n"
                                            "  - wait-cycles: 5\n");
  const sim::ProcessResult r =
      sim_in_temp({"--scenario", path, "--serial", temp("host.txt"), "--json", temp("host.json"), "--csv", temp("host.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json run = json_of(temp("host.json"))["runs"][0];
  const long cycles = run["cycles"];
  const long lines = run["report_lines"];
  // Two seconds without a port are 2 / 0.075, or about 26 cycles, that are counted but deliver no
  // line; 20 leaves room for the cycles at either edge.
  EXPECT_GT(cycles - lines, 20) << "about 26 cycles with the port closed: their lines are lost";
  EXPECT_EQ(run["unreadable_lines"], 0) << "the reopened port starts with whole lines";
  // The CSV has a row per report line, times rising, with a gap of the closed port.
  const std::string csv = slurp(temp("host.csv"));
  std::istringstream rows(csv);
  std::string row;
  std::getline(rows, row);
  EXPECT_EQ(row, "seconds,raw,calibrated,filtered,volts,power_up");
  // Starting from 0 makes the first gap the time to the first report, about 1.55 s. That is
  // shorter than the closed port's 2 s, so it does not disturb the maximum.
  double last = 0, gap = 0;
  long n = 0;
  while (std::getline(rows, row)) {
    const double t = std::stod(row.substr(0, row.find(',')));
    EXPECT_GT(t, last);
    gap = std::max(gap, t - last);
    last = t;
    EXPECT_NE(row.find(",0,0,0.00,0.0000"), std::string::npos) << row;
    ++n;
  }
  // The header was read before the loop, so n counts data rows only and must equal the JSON's
  // figure.
  EXPECT_EQ(n, lines);
  EXPECT_NEAR(gap, 2.0, 0.1);
}

TEST(ScenarioResults, AFailedStepStopsTheRunAndTheOutputsAreWhole) {
  const std::string path = scenario("fails", "name: meant to fail\ninput: const:0\nsteps:\n"
                                             "  - wait-cycles: 10\n"
                                             "  - wait-serial: {text: 'never', timeout: 500ms}\n"
                                             "  - wait-cycles: 100\n");
  const sim::ProcessResult r = sim_in_temp({"--scenario", path, "--serial", temp("fails.txt"), "--json", temp("fails.json"),
                                        "--junit", temp("fails.xml"), "--csv", temp("fails.csv"), "--screen",
                                        temp("fails.pbm")});
  EXPECT_EQ(r.status, 1);
  const std::regex message(path + R"(:5: wait-serial: 'never' not seen within 0.5 s, at ([0-9.]+) s of virtual time)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, message)) << r.err;
  const double at = std::stod(m[1]);
  // Start-up, then the 10 cycles waited for, then the 500 ms timeout: about 2.8 s. The 100 cycles
  // of the last step would add 7.5 s if the run went on.
  EXPECT_NEAR(at, 1.55 + 10 * 0.075 + 0.5, 0.02);
  EXPECT_NE(r.err.find("stopped: a step failed"), std::string::npos);

  const std::string serial = slurp(temp("fails.txt"));
  EXPECT_EQ(serial.rfind("零点校准值: 0.00\r\n", 0), 0u);
  // The run stops in the middle of a cycle, but the serial file must still end with a whole line.
  EXPECT_EQ(serial.substr(serial.size() - 2), "\r\n");
  const nlohmann::json run = json_of(temp("fails.json"))["runs"][0];
  EXPECT_EQ(run["result"], "failed");
  EXPECT_EQ(run["exit_status"], 1);
  EXPECT_EQ(run["failed_step"]["line"], 5);
  EXPECT_EQ(run["failed_step"]["step"], "wait-serial");
  // The message, the JSON and the file size are compared with one another, so the reports cannot
  // describe different moments of the run.
  EXPECT_NEAR(run["virtual_seconds"].get<double>(), at, 0.001);
  EXPECT_EQ(run["calibration"], 0.0);
  EXPECT_NEAR(run["startup_seconds"].get<double>(), 1.552, 0.002);
  // Ten cycles plus 0.5 / 0.075, about 6.7 more, make 17 lines because the cycle under way at the
  // time-out has already sent its line.
  EXPECT_EQ(run["report_lines"], 17);  // the cycles up to the time-out
  EXPECT_EQ(run["volts"]["max"], 0.0);
  EXPECT_EQ(run["serial_bytes"], serial.size());
  const std::string xml = slurp(temp("fails.xml"));
  EXPECT_NE(xml.find("<testcase name=\"meant to fail\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"" + path + ":5: wait-serial: &apos;never&apos; not seen"), std::string::npos)
      << xml;
  // The device ends its lines with CR LF; in the XML only the line feed is left, which the next
  // check confirms for the whole file.
  EXPECT_NE(xml.find("<system-out>零点校准值: 0.00\n原始ADC值: 0  零点校准后ADC值: 0"), std::string::npos) << xml;
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  // The header "P4\n128 64\n" takes 10 bytes, and 128 * 64 pixels at one bit each take 1024.
  EXPECT_EQ(slurp(temp("fails.pbm")).size(), 10u + 1024u);
}

// (With --junit, CI gets its XML all the same: run_reports_test.)
TEST(ScenarioResults, LoadingErrorsStopEverythingBeforeTheRun) {
  const std::string good = scenario("good", "steps:\n  - wait-cycles: 1\n");
  const std::string bad = scenario("bad", "steps:\n  - wait-cycles: 1\n  - delay: 2\n");
  const std::string json = temp("never.json"), serial = temp("never.txt");
  std::remove(json.c_str());  // a file left by an earlier run would read as written by this one
  std::remove(serial.c_str());
  // The second set puts the good scenario first: it must not run either, since every file is
  // loaded before any run starts. In the message 3:12 is the line and column of the value 2, not
  // of the step.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--scenario", bad, "--serial", serial, "--json", json},
           {"--scenario", good, "--scenario", bad, "--json", json},
       }) {
    const sim::ProcessResult r = sim_in_temp(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(bad + ":3:12: delay: '2' has no unit"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("passed"), std::string::npos) << "nothing ran";
  }
  EXPECT_FALSE(exists(json));
  EXPECT_FALSE(exists(serial));
}

TEST(ScenarioResults, SeveralScenariosGiveTheWorstStatusAndAFailureInJunit) {
  const std::string good = scenario("pass", "name: passes\nsteps:\n  - wait-cycles: 2\n");
  const std::string bad = scenario("fail", "name: fails\nsteps:\n  - fail-on: 零点校准值\n  - wait-cycles: 2\n");
  const sim::ProcessResult r = sim_in_temp({"--scenario", good, "--scenario", bad, "--scenario", good, "-j", "2", "--junit",
                                        temp("mixed.xml")});
  // One failed scenario is enough for status 1, whatever the others gave and whichever finished
  // last.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("2 of 3 scenarios passed"), std::string::npos) << r.err;
  const std::string xml = slurp(temp("mixed.xml"));
  EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"" + bad + ":3: fail-on"), std::string::npos) << xml;
  // With two jobs the runs may finish in any order, but the report keeps the order of the
  // arguments. A missing name cannot slip through: npos is the largest size_t, so at least one of
  // the two comparisons below then fails.
  const size_t first = xml.find("name=\"passes\""), failing = xml.find("name=\"fails\""),
               last = xml.rfind("name=\"passes\"");
  EXPECT_LT(first, failing);
  EXPECT_LT(failing, last);
}

TEST(ScenarioResults, AScenarioWhoseOutputCannotBeWrittenIsAnErrorAndTheOthersStillRun) {
  const std::string good = scenario("fine", "name: fine\nsteps:\n  - wait-cycles: 1\n");
  const std::string bad = scenario("unwritable", "steps:\n  - take-screenshot: no-such-dir/x.png\n");
  // The output's folder is checked before the run starts, so the stream that would go to standard
  // output stays empty.
  const sim::ProcessResult alone = sim_in_temp({"--scenario", bad});
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find(bad + ":2:5: take-screenshot no-such-dir/x.png: cannot write"), std::string::npos) << alone.err;
  EXPECT_EQ(alone.out, "") << "nothing ran";

  // Unlike a scenario that cannot be loaded, one with an unwritable output does not hold back the
  // rest of the set. It counts under errors, not failures, and its status 2 becomes that of the
  // whole set.
  const sim::ProcessResult both = sim_in_temp({"--scenario", good, "--scenario", bad, "--junit", temp("error.xml")});
  EXPECT_EQ(both.status, 2);
  const std::string xml = slurp(temp("error.xml"));
  EXPECT_NE(xml.find("tests=\"2\" failures=\"0\" errors=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<error message=\"" + bad + ":2:5: take-screenshot"), std::string::npos) << xml;
  EXPECT_NE(both.err.find(good + ": passed"), std::string::npos) << both.err;
}

// The figures fit together: 1.552 + 150 * 0.07498 = 12.799 s, and (5 - 1.552) / 0.07498 = 45.98,
// of which only the 45 completed cycles count. The 10 s default applies when no limit is given, so
// --cycles alone may run past it; with both limits the first one reached ends the run. The
// expected text is in the first report line, before any cycle has completed, hence 0 cycles.
TEST(FlagScenario, CyclesAloneRunThatManyCyclesAndTheSummarySaysWhatEndedTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string summary;
  } cases[] = {
      {{"--cycles", "150"}, "150 cycles in 12.799 s of virtual time, mean cycle 74.98 ms (start-up 1.552 s); stopped by --cycles 150"},
      {{"--cycles", "150", "--seconds", "5"}, "45 cycles in 5.000 s of virtual time, mean cycle 74.98 ms (start-up 1.552 s); stopped by --seconds 5"},
      {{}, "112 cycles in 10.000 s of virtual time, mean cycle 74.98 ms (start-up 1.552 s); stopped by the default of 10 s"},
      {{"--expect", "计算最终电压"}, "0 cycles in 1.552 s of virtual time (start-up took 1.552 s); stopped: the expected text arrived"},
      {{"--no-display-memory", "--cycles", "3"}, "0 cycles in 60.000 s of virtual time (start-up did not complete); stopped: no measurement cycle returned for 60 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", "const:0", "--serial", temp("flags.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.summary);
    const sim::ProcessResult r = sim_in_temp(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
  }
}

// The serial stream into the null device is not written at all: the run, its reports and the
// moment it ends are those of a run writing the stream to a file.
TEST(SerialOutput, IntoTheNullDeviceTheRunIsThatOfOneWritingAFile) {
  // wall_seconds is real time and differs from run to run; everything else in the report has to be
  // identical.
  const auto summary_of = [](const std::string& path) {
    nlohmann::json j = json_of(path);
    for (nlohmann::json& run : j.at("runs")) run.erase("wall_seconds");
    return j;
  };
  const std::vector<std::string> run = {"--input", "demo", "--cycles", "40", "--power-cycle-at", "1.8", "--quiet"};
  std::vector<std::string> to_file = run, to_null = run;
  to_file.insert(to_file.end(), {"--serial", temp("null.txt"), "--json", temp("file.json"), "--csv", temp("file.csv")});
  to_null.insert(to_null.end(), {"--serial", "/dev/null", "--json", temp("null.json"), "--csv", temp("null.csv")});
  ASSERT_EQ(sim_in_temp(to_file).status, 0);
  ASSERT_EQ(sim_in_temp(to_null).status, 0);
  EXPECT_EQ(summary_of(temp("null.json")), summary_of(temp("file.json")));
  EXPECT_EQ(slurp(temp("null.csv")), slurp(temp("file.csv")));
  // The bytes are counted even though none are written; a missing field would read as 0 and fail
  // here.
  EXPECT_GT(json_of(temp("null.json")).at("runs").at(0).value("serial_bytes", 0), 4000);

  // Standard output sent there, and a wait in the stream that ends the run mid-stream.
  const std::string sim = VOLTMON_SIM_PATH;
  const std::string expect = " --input demo --expect '计算最终电压: ' --quiet --json ";
  // The shell does the redirecting, so the simulator is given no --serial and has to deal with
  // whatever its standard output is. The single quotes keep the path and the expected text, with
  // its trailing space, each in one piece.
  ASSERT_EQ(sim::run_process({"/bin/sh", "-c", "'" + sim + "'" + expect + temp("stdout-file.json") + " > " + temp("stdout.txt")})
                .status,
            0);
  ASSERT_EQ(sim::run_process({"/bin/sh", "-c", "'" + sim + "'" + expect + temp("stdout-null.json") + " > /dev/null"}).status,
            0);
  EXPECT_EQ(summary_of(temp("stdout-null.json")), summary_of(temp("stdout-file.json")));
  const std::string stream = slurp(temp("stdout.txt"));
  const std::string label = "  计算最终电压: ";
  // Without this, a stream shorter than the label would make the subtraction below wrap round and
  // substr throw.
  ASSERT_GT(stream.size(), label.size());
  EXPECT_EQ(stream.substr(stream.size() - label.size()), label) << "the run ends at the chunk that completed the text";
}

}  // namespace
