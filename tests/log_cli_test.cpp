// voltmon-log as a user drives it: its command line, a recorded stream through every output,
// Ctrl-C and SIGTERM leaving every output whole, the live chart on a real terminal, and the
// simulator's pseudo-terminal read end to end against the simulator's own serial stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.h"
#include "sim/error.h"
#include "sim/subprocess.h"
#include "tools/log_options.h"
#include "wait_until.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "logcli-" + name; }

using test_files::exists;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t eol; (eol = text.find('\n', at)) != std::string::npos; at = eol + 1)
    lines.push_back(text.substr(at, eol - at));
  return lines;
}

// The value columns of a CSV of readings: raw, calibrated, filtered, volts (the host's time
// and seconds differ from run to run).
std::vector<std::string> values_of(const std::string& csv) {
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(csv)) {
    if (line.empty() || line[0] == '#' || line.rfind("host_time,", 0) == 0) continue;
    const size_t second_comma = line.find(',', line.find(',') + 1);
    rows.push_back(line.substr(second_comma + 1));
  }
  return rows;
}

sim::ProcessResult log_run(std::vector<std::string> args) {
  args.insert(args.begin(), VOLTMON_LOG_PATH);
  return sim::run_process(args);
}

// A shell line, for redirections: its status, output and error text.
sim::ProcessResult shell(const std::string& line) { return sim::run_process({"/bin/bash", "-c", line}); }

using test_waits::wait_until;

// Waits until the file at `path` holds `text`.
bool wait_for_text(const std::string& path, const std::string& text) {
  return wait_until([&] { return test_files::read(path).find(text) != std::string::npos; });
}

// voltmon-log running alongside the test, killed on every way out of it that did not wait for
// its end.
struct RunningLog {
  sim::Process process;
  std::string err_path;
  RunningLog(std::vector<std::string> args, const std::string& name)
      : process((args.insert(args.begin(), VOLTMON_LOG_PATH), args), temp(name + ".out"), temp(name + ".err")),
        err_path(temp(name + ".err")) {}
  ~RunningLog() { process.signal(SIGKILL); }
  std::string err() const { return test_files::read(err_path); }
};

int leftovers(const std::string& name) {
  int n = 0;
  for (const std::string& entry : test_files::entries(::testing::TempDir())) n += entry.rfind("." + name + ".", 0) == 0;
  return n;
}

std::string report(int raw, int calibrated, const char* filtered, const char* volts) {
  return "原始ADC值: " + std::to_string(raw) + "  零点校准后ADC值: " + std::to_string(calibrated) +
         "  卡尔曼滤波后ADC: " + filtered + "  计算最终电压: " + volts + "V\r\n";
}

logger::LogOptions parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"voltmon-log"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return logger::parse_log_options(static_cast<int>(argv.size()), argv.data());
}

TEST(LogCommandLine, WrongFlagsAreRefusedNamingTheFault) {
  const std::string recording = temp("opts-input.txt");
  std::ofstream(recording) << "x\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--lines", "0"}, "--lines '0': expected a whole number from 1 to"},
      {{"--lines", "-3"}, "--lines '-3': expected a whole number from 1 to"},
      {{"--duration", "0"}, "--duration '0': expected a time above 0"},
      {{"--duration", "5x"}, "--duration '5x': expected a time above 0"},
      {{"--duration", "-1s"}, "--duration '-1s': expected a time above 0"},
      {{"--duration", "0x10"}, "--duration '0x10': expected a time above 0"},
      {{"--duration", "inf"}, "--duration 'inf': expected a time above 0"},
      {{"--duration", " 5"}, "--duration ' 5': expected a time above 0"},
      {{"--duration"}, "--duration: missing value"},
      {{"--plot", "log.pdf"}, "--plot 'log.pdf': the name must end in .png or .svg"},
      {{"--plot-every", "5"}, "--plot-every needs --plot FILE"},
      {{"--live", "--csv", "-"}, "--live: standard output shows the chart"},
      {{"--live", "--jsonl", "-"}, "--live: standard output shows the chart"},
      {{"a", "b"}, "'b': one input only"},
      {{"--csv", temp("x.csv"), "--jsonl", temp("x.csv")},
       "--csv " + temp("x.csv") + " and --jsonl " + temp("x.csv") + " are the same file"},
      {{"--jsonl", "-"}, "--csv and --jsonl are both standard output (the CSV's default: give --csv a file)"},
      {{"--events", "-", "--jsonl", "-", "--csv", "c.csv"}, "--jsonl and --events are both standard output"},
      {{recording, "--csv", recording}, "--csv " + recording + " is the input " + recording},
      {{recording, "--jsonl", ::testing::TempDir() + "./logcli-opts-input.txt"}, "is the input " + recording},
      {{"--list", "/dev/ttyACM0"}, "--list takes no input and writes nothing else"},
      {{"--no-reconnect=yes"}, "--no-reconnect: takes no value"},
      {{"--csv", ""}, "--csv: empty file name"},
  };
  for (const auto& c : cases) {
    std::string what;
    try {
      parse(c.args);
    } catch (const sim::UsageError& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(c.message), std::string::npos) << c.args.front() << ": got '" << what << "'";
  }

  // And the program itself: exit status 2, the message, a hint.
  const sim::ProcessResult r = log_run({"--lines", "many"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("voltmon-log: --lines 'many': expected a whole number from 1 to"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Try 'voltmon-log --help'"), std::string::npos);
  const sim::ProcessResult live = log_run({"--live", "--csv", temp("never.csv"), recording});
  EXPECT_EQ(live.status, 2);
  EXPECT_NE(live.err.find("--live: standard output is not a terminal"), std::string::npos) << live.err;
  EXPECT_FALSE(exists(temp("never.csv")));
}

// Standard input and output are files too: a recording on standard input, or standard output
// appended to the recording, is the input written over.
TEST(LogCommandLine, StandardInputAndOutputAreComparedWithEveryFileByDeviceAndInode) {
  const std::string recording = temp("stdin-recording.txt"), other_name = temp("stdin-recording-link.txt");
  const std::string kept = "零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523");
  std::remove(other_name.c_str());
  const struct {
    std::string line;  // after "voltmon-log "
    std::string message;
  } cases[] = {
      {"- --csv '" + recording + "' < '" + recording + "'", "--csv " + recording + " is the input standard input"},
      {"- --quiet --csv /dev/null --jsonl '" + other_name + "' < '" + recording + "'",
       "--jsonl " + other_name + " is the input standard input"},
      {"'" + recording + "' --quiet >> '" + recording + "'", "standard output (--csv) is the input " + recording},
      {"- --quiet --csv /dev/null --events - >> '" + recording + "' < '" + recording + "'",
       "standard output (--events) is the input standard input"},
  };
  for (const auto& c : cases) {
    test_files::put(recording, kept);
    ASSERT_EQ(link(recording.c_str(), other_name.c_str()), 0) << "a second name of the recording";
    // The duration only bounds the test should the logger read what it writes (its events,
    // read back as unreadable lines, make more events).
    const sim::ProcessResult r = shell(std::string(VOLTMON_LOG_PATH) + " --duration 2 " + c.line);
    EXPECT_EQ(r.status, 2) << c.line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message + ": writing it would destroy it"), std::string::npos) << c.line << "\n" << r.err;
    EXPECT_EQ(test_files::read(recording), kept) << "the recording is as it was: " << c.line;
    std::remove(other_name.c_str());
  }
  // Standard input from a pipe, or standard output into one, is no file: nothing to compare.
  test_files::put(recording, kept);
  const sim::ProcessResult piped =
      shell("cat '" + recording + "' | " + VOLTMON_LOG_PATH + " - --quiet --csv '" + temp("stdin-piped.csv") + "'");
  EXPECT_EQ(piped.status, 0) << piped.err;
  const std::string piped_csv = test_files::read(temp("stdin-piped.csv"));
  EXPECT_EQ(values_of(piped_csv), (std::vector<std::string>{"537,500,495.05,1.6523,1"}));
  EXPECT_EQ(lines_of(piped_csv)[0], "host_time,seconds,raw,calibrated,filtered,volts,power_up")
      << "a pipe delivers lines as they come: times since the log started";
  const sim::ProcessResult redirected = shell(std::string(VOLTMON_LOG_PATH) + " - --quiet < '" + recording + "'");
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(lines_of(redirected.out)[0], "host_time,seconds_at_76ms_a_cycle,raw,calibrated,filtered,volts,power_up")
      << "a file on standard input is a recording";
}

// --help is the list a terminal shows; the full reference is the manual page.
TEST(LogCommandLine, TheHelpFitsEightyColumns) {
  const std::vector<std::string> help = lines_of(logger::log_usage());
  ASSERT_GT(help.size(), 20u);
  for (const std::string& line : help) {
    size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;  // a character a column
    EXPECT_LE(columns, 80u) << line;
  }
  const sim::ProcessResult r = log_run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, logger::log_usage());
}

// The examples of --help, the manual page and the README's logger section, run as written in a
// folder of their own where they can run here, the recordings they name made by the simulator.
// Those that cannot are listed all the same, so that a new example without a check fails.
TEST(LogExamples, EveryExampleThatCanRunWithoutTheDeviceRunsAsWritten) {
  const std::string dir = temp("examples");
  mkdir(dir.c_str(), 0700);
  const std::string in_dir = "cd '" + dir + "' && PATH='" +
                             std::string(VOLTMON_LOG_PATH).substr(0, std::string(VOLTMON_LOG_PATH).rfind('/')) +
                             "':\"$PATH\" ";
  ASSERT_EQ(sim::run_process({VOLTMON_SIM_PATH, "--seconds", "5", "--serial", dir + "/recorded.txt", "--quiet"}).status,
            0);
  ASSERT_EQ(sim::run_process({VOLTMON_SIM_PATH, "--seconds", "5", "--serial", dir + "/rec.txt", "--quiet"}).status, 0);
  // No check (nullptr): the example needs the device on a USB port, or says where it is checked.
  using Check = std::function<void(const std::string& line)>;
  const auto reads_recording = [&](const std::string& output) {
    return Check([&, output](const std::string& line) {
      const sim::ProcessResult r = shell(in_dir + line);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_GT(lines_of(test_files::read(dir + "/" + output)).size(), 40u) << output;
    });
  };
  const std::vector<std::pair<std::string, Check>> examples = {
      {"voltmon-log --live --csv log.csv --plot log.png", nullptr},
      {"voltmon-log /dev/ttyACM0 --duration 10min --csv log.csv --events log.csv", nullptr},
      {"voltmon-log /dev/serial/by-id/usb-Generic_RP2350_E6614C311B7A2D35-if00 --csv log.csv --events log.csv",
       nullptr},
      {"voltmon-log --list",
       [&](const std::string& line) {
         const sim::ProcessResult r = shell(in_dir + line);
         EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.err.find("no voltmon device") != std::string::npos))
             << r.status << " " << r.err;
       }},
      // A minute in real time, the simulator's port read by the logger: what the pair does is
      // LogEndToEnd's, with shorter runs.
      {"voltmon-sim --serial pty --wait-for-host --pty-link sim-port --seconds 60 &", nullptr},
      {"voltmon-log sim-port --csv sim.csv", nullptr},
      {"voltmon-log recorded.txt --jsonl log.jsonl --verbose", reads_recording("log.jsonl")},
      {"voltmon-log rec.txt --csv rec.csv --plot rec.png",
       [&](const std::string& line) {
         reads_recording("rec.csv")(line);
         EXPECT_EQ(test_files::read(dir + "/rec.png").compare(1, 3, "PNG"), 0);
       }},
      {"voltmon-sim --serial pty --wait-for-host --power-cycle-at 30 --seconds 600 &", nullptr},
      {"voltmon-log ./usb-Generic_RP2350_E6614C311B7A2D35-if00 --live --csv sim.csv", nullptr},
  };
  // The examples shown: --help's, the manual page's, the README's logger section's.
  std::vector<std::string> shown;
  const std::string help = logger::log_usage();
  std::istringstream help_lines(help.substr(help.find("\nExamples:\n")));
  for (std::string line; std::getline(help_lines, line);)
    if (line.rfind("  voltmon-", 0) == 0) shown.push_back(line.substr(2));
  const auto code_blocks = [&](const std::string& text) {
    std::istringstream lines(text);
    bool in_code = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("```", 0) == 0)
        in_code = !in_code;
      else if (in_code && (line.rfind("voltmon-log ", 0) == 0 || line.rfind("voltmon-sim ", 0) == 0))
        shown.push_back(line);
    }
  };
  code_blocks(test_files::read(std::string(VOLTMON_SOURCE_DIR) + "/doc/voltmon-log.1.scd"));
  const std::string readme = test_files::read(std::string(VOLTMON_SOURCE_DIR) + "/README.md");
  const size_t from = readme.find("\n## Reading a device from a PC\n");
  ASSERT_NE(from, std::string::npos);
  code_blocks(readme.substr(from, readme.find("\n## ", from + 1) - from));
  std::set<std::string> done;
  for (const std::string& line : shown) {
    SCOPED_TRACE(line);
    const auto example = std::find_if(examples.begin(), examples.end(), [&](const auto& e) { return e.first == line; });
    if (example == examples.end()) {
      ADD_FAILURE() << "an example without a check";
      continue;
    }
    if (example->second && done.insert(line).second) example->second(line);
  }
}

TEST(LogCommandLine, DefaultsDurationsAndOneFileForReadingsAndEvents) {
  const logger::LogOptions plain = parse({});
  EXPECT_EQ(plain.csv, "-") << "the CSV goes to standard output by default";
  EXPECT_TRUE(plain.reconnect);
  EXPECT_EQ(parse({"--live"}).csv, "") << "not while the chart is on the terminal";

  EXPECT_TRUE(parse({"--csv", temp("one.csv"), "--events", temp("one.csv")}).events_in_csv);
  EXPECT_TRUE(parse({"--csv", ::testing::TempDir() + "./logcli-one.csv", "--events", temp("one.csv")}).events_in_csv)
      << "the same file by another name";
  EXPECT_TRUE(parse({"--events", "-"}).events_in_csv) << "both on standard output";
  EXPECT_FALSE(parse({"--csv", temp("one.csv"), "--events", temp("two.csv")}).events_in_csv);

  const struct {
    const char* text;
    double seconds;
  } durations[] = {{"90", 90}, {"90s", 90}, {"1.5min", 90}, {"2h", 7200}, {"250ms", 0.25}};
  for (const auto& d : durations) EXPECT_DOUBLE_EQ(logger::parse_duration("--duration", d.text), d.seconds) << d.text;
}

TEST(LogRecorded, ARecordingThroughEveryOutputWithASummary) {
  std::string stream = "DC值: 537  零点校准后ADC值: 500\r\n";  // cut
  stream += "零点校准值: 12.50\r\n";
  stream += report(537, 500, "495.05", "1.6523");
  stream += report(537, 500, "497.63", "1.6609");
  stream += "\xc3\x28 bad\r\n";
  stream += "零点校准值: 3.00\r\n";  // a reset
  stream += report(1023, 999, "989.12", "3.3013");
  const std::string input = temp("recorded.txt");
  std::ofstream(input, std::ios::binary) << stream;
  const std::string csv = temp("recorded.csv"), events = temp("recorded-events.csv"), jsonl = temp("recorded.jsonl"),
                    plot = temp("recorded.svg");
  const sim::ProcessResult r =
      log_run({input, "--csv", csv, "--events", events, "--jsonl", jsonl, "--plot", plot, "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "every output went to its file";
  EXPECT_EQ(values_of(test_files::read(csv)),
            (std::vector<std::string>{"537,500,495.05,1.6523,1", "537,500,497.63,1.6609,1",
                                      "1023,999,989.12,3.3013,2"}));
  // A recording holds no times: the rows are timed at the device's nominal 76 ms a cycle, one
  // cycle a report line, and the header says so.
  const std::vector<std::string> rows_of_csv = lines_of(test_files::read(csv));
  ASSERT_EQ(rows_of_csv.size(), 4u);
  EXPECT_EQ(rows_of_csv[0], "host_time,seconds_at_76ms_a_cycle,raw,calibrated,filtered,volts,power_up");
  const auto seconds_of = [](const std::string& row) { return row.substr(25, row.find(',', 25) - 25); };
  EXPECT_EQ(seconds_of(rows_of_csv[1]), "0.000");
  EXPECT_EQ(seconds_of(rows_of_csv[2]), "0.076");
  EXPECT_EQ(seconds_of(rows_of_csv[3]), "0.152");
  const std::vector<std::string> ev = lines_of(test_files::read(events));
  ASSERT_EQ(ev.size(), 5u) << test_files::read(events);
  EXPECT_EQ(ev[0], "host_time,seconds_at_76ms_a_cycle,event,detail");
  EXPECT_EQ(seconds_of(ev[4]), "0.152") << "the reset came after two report lines: " << ev[4];
  const std::regex row("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z,\\d+\\.\\d{3},([a-z_]+),(.*)");
  std::smatch m;
  const char* kinds[] = {"unreadable", "calibration", "unreadable", "reset"};
  for (size_t i = 1; i < ev.size(); ++i) {
    ASSERT_TRUE(std::regex_match(ev[i], m, row)) << ev[i];
    EXPECT_EQ(m[1], kinds[i - 1]);
  }
  EXPECT_NE(ev[3].find("\\xC3( bad"), std::string::npos) << "bytes that are not UTF-8 are escaped: " << ev[3];
  EXPECT_EQ(lines_of(test_files::read(jsonl)).size(), 7u);
  EXPECT_NE(test_files::read(plot).find("</svg>"), std::string::npos);
  EXPECT_NE(r.err.find("7 lines: 3 report lines, 2 unreadable, 2 calibrations (1 resets)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("volts: min 1.6523  max 3.3013  mean 2.2048"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unreadable \\xC3( bad"), std::string::npos) << "--verbose shows it: " << r.err;

  // One file: the events as comment rows among the readings.
  const std::string both = temp("both.csv");
  ASSERT_EQ(log_run({input, "--csv", both, "--events", both, "--quiet"}).status, 0);
  const std::vector<std::string> rows = lines_of(test_files::read(both));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[2].rfind("# ", 0), 0u);
  EXPECT_NE(rows[2].find(",calibration,12.50"), std::string::npos) << rows[2];

  // An output that cannot be written fails the log; the others are still completed.
  const std::string kept = temp("kept.csv");
  std::remove(kept.c_str());
  const sim::ProcessResult full = log_run({input, "--csv", kept, "--jsonl", "/dev/full", "--quiet"});
  EXPECT_EQ(full.status, 2);
  const std::string message = "--jsonl /dev/full: write failed: No space left on device";
  const size_t said = full.err.find(message);
  EXPECT_NE(said, std::string::npos) << full.err;
  EXPECT_EQ(full.err.find("write failed", said + message.size()), std::string::npos) << "said once: " << full.err;
  EXPECT_EQ(values_of(test_files::read(kept)).size(), 3u);
  const sim::ProcessResult stdout_full =
      sim::run_process({"/bin/sh", "-c", std::string(VOLTMON_LOG_PATH) + " '" + input + "' --quiet > /dev/full"});
  EXPECT_EQ(stdout_full.status, 2);
  EXPECT_NE(stdout_full.err.find("standard output: write failed: No space left on device"), std::string::npos)
      << stdout_full.err;

  // --lines stops after that many report lines.
  const sim::ProcessResult two = log_run({input, "--lines", "2", "--quiet"});
  EXPECT_EQ(values_of(two.out).size(), 2u) << two.out;
}

// The device ends every line with CR LF: a recording whose last line has none was cut short.
// The line is counted and marked, whatever it holds, and the rows before it are all there.
TEST(LogRecorded, ALastLineWithoutItsLineEndIsCountedAndMarkedAsCut) {
  const std::string complete = report(537, 500, "495.05", "1.6523");
  const std::string last = complete.substr(0, complete.size() - 2);  // all of it but the CR LF
  const std::string input = temp("cut.txt"), events = temp("cut-events.csv");
  test_files::put(input, complete + last);
  const sim::ProcessResult r = log_run({input, "--csv", temp("cut.csv"), "--events", events});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 lines: 1 report lines, 1 unreadable (the last cut short: no line end)"), std::string::npos)
      << r.err;
  EXPECT_EQ(values_of(test_files::read(temp("cut.csv"))), (std::vector<std::string>{"537,500,495.05,1.6523,1"}));
  const auto ev = lines_of(test_files::read(events));
  ASSERT_EQ(ev.size(), 2u) << test_files::read(events);
  EXPECT_NE(ev[1].find(",0.076,unreadable,cut short by the end of the input: 原始ADC值: 537"), std::string::npos)
      << ev[1];

  // The same on standard input from a pipe; and a recording that ends where it should has none.
  const sim::ProcessResult piped = shell("printf '%s' '" + last + "' | " + VOLTMON_LOG_PATH + " - --csv /dev/null");
  EXPECT_NE(piped.err.find("1 lines: 0 report lines, 1 unreadable (the last cut short"), std::string::npos)
      << piped.err;
  test_files::put(input, complete);
  const sim::ProcessResult whole = log_run({input, "--csv", "/dev/null"});
  EXPECT_NE(whole.err.find("1 lines: 1 report lines, 0 unreadable, 0 calibrations"), std::string::npos) << whole.err;
}

// A reader that goes away (head, a closed pager) is a failed write of standard output: said,
// with exit status 2, the other outputs written; no silent death by SIGPIPE.
TEST(LogRecorded, AClosedPipeOnStandardOutputIsAFailedWrite) {
  std::string stream = "零点校准值: 12.50\r\n";
  for (int i = 0; i < 20000; ++i) stream += report(537, 500, "495.05", "1.6523");  // more than a pipe holds
  const std::string input = temp("pipe.txt"), jsonl = temp("pipe.jsonl");
  test_files::put(input, stream);
  std::remove(jsonl.c_str());
  const sim::ProcessResult r = shell(std::string(VOLTMON_LOG_PATH) + " '" + input + "' --quiet --jsonl '" + jsonl +
                                     "' | head -c 10 > /dev/null; echo \"status=${PIPESTATUS[0]}\" >&2");
  EXPECT_NE(r.err.find("voltmon-log: standard output: write failed: Broken pipe"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("status=2"), std::string::npos) << r.err;
  const std::string written = test_files::read(jsonl);
  ASSERT_FALSE(written.empty()) << "the JSON lines are written";
  EXPECT_EQ(written.back(), '\n') << "whole lines only";
}

// A FIFO the test holds open for writing: the logger waits on it as on a quiet port.
struct Fifo {
  std::string path;
  int fd = -1;
  explicit Fifo(const std::string& p) : path(p) {
    std::remove(path.c_str());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd = open(path.c_str(), O_RDWR);
  }
  ~Fifo() {
    close(fd);
    std::remove(path.c_str());
  }
  void write(const std::string& t) { EXPECT_EQ(::write(fd, t.data(), t.size()), static_cast<ssize_t>(t.size())); }
};

// Ctrl-C, SIGTERM and a hang-up end the log with every output whole, and with the status the
// shell gives a program that signal ended: 130, 143, 129.
TEST(LogStops, CtrlCSigtermAndAHangUpLeaveEveryOutputWholeWithTheShellsStatus) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string tag = std::to_string(sig);
    SCOPED_TRACE("signal " + tag);
    Fifo fifo(temp("stop-" + tag + ".fifo"));
    const std::string csv = temp("stop-" + tag + ".csv"), plot = temp("stop-" + tag + ".png"),
                      jsonl = temp("stop-" + tag + ".jsonl");
    std::remove(csv.c_str());
    std::remove(plot.c_str());
    RunningLog logger({fifo.path, "--csv", csv, "--jsonl", jsonl, "--plot", plot, "--plot-every", "0.1", "--verbose"},
                      "stop-" + tag);
    std::string sent = "零点校准值: 12.50\r\n";
    for (int i = 0; i < 30; ++i) sent += report(537, 500, "495.05", "1.6523");
    sent += "marker\r\n";               // unreadable: --verbose shows when the logger has read this far
    fifo.write(sent + "原始ADC值: 5");  // the last line unfinished
    ASSERT_TRUE(wait_for_text(logger.err_path, "unreadable marker")) << logger.err();
    ASSERT_TRUE(wait_until([&] { return exists(plot); })) << "the plot is refreshed while the log runs";
    EXPECT_FALSE(exists(csv)) << "the CSV appears whole at the end, not before";
    logger.process.signal(sig);
    EXPECT_EQ(logger.process.wait(), 128 + sig) << logger.err();
    const std::string text = test_files::read(csv);
    EXPECT_EQ(values_of(text).size(), 30u);
    EXPECT_EQ(text.back(), '\n') << "no half row";
    EXPECT_EQ(lines_of(test_files::read(jsonl)).size(), 32u) << "30 readings, the calibration, the marker";
    EXPECT_EQ(test_files::read(plot).compare(1, 3, "PNG"), 0);
    EXPECT_EQ(leftovers("logcli-stop-" + tag + ".csv") + leftovers("logcli-stop-" + tag + ".png"), 0)
        << "no temporaries left behind";
    EXPECT_NE(logger.err().find("32 lines: 30 report lines, 1 unreadable, 1 calibrations"), std::string::npos)
        << "the unfinished line is still arriving, not cut: " << logger.err();
  }
}

// A recording that is not there is a mistake, said at once; only a port is waited for: a name
// under /dev/, or a symbolic link such as the simulator's --pty-link, whose port may be on its
// way.
TEST(LogStops, AMissingRecordingIsAnErrorAtOnceAndAPortNotThereYetIsWaitedFor) {
  const std::string typo = temp("mytypo.txt");
  std::remove(typo.c_str());
  // The duration only bounds the test should the logger wait.
  const sim::ProcessResult mistyped = log_run({typo, "--duration", "20"});
  EXPECT_EQ(mistyped.status, 2);
  EXPECT_NE(mistyped.err.find(typo + ": cannot open: No such file or directory (a recording must exist"),
            std::string::npos)
      << mistyped.err;
  EXPECT_EQ(mistyped.err.find("waiting"), std::string::npos) << mistyped.err;

  const std::string link = temp("late-port"), target = temp("late-port-target");
  std::remove(link.c_str());
  std::remove(target.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const sim::ProcessResult refused = log_run({link, "--no-reconnect"});
  EXPECT_EQ(refused.status, 2) << "to end with the port, the port must be there";
  EXPECT_NE(refused.err.find(link + ": cannot open: No such file or directory"), std::string::npos) << refused.err;

  RunningLog logger({link, "--csv", temp("late.csv")}, "late");
  ASSERT_TRUE(wait_for_text(logger.err_path, "waiting for the port " + link + " to appear")) << logger.err();
  const std::string written = target + ".new";
  test_files::put(written, "零点校准值: 12.50\r\n" + report(537, 500, "495.05", "1.6523"));
  ASSERT_EQ(std::rename(written.c_str(), target.c_str()), 0);
  EXPECT_EQ(logger.process.wait(), 0) << logger.err();
  EXPECT_EQ(values_of(test_files::read(temp("late.csv"))), (std::vector<std::string>{"537,500,495.05,1.6523,1"}));
  std::remove(link.c_str());
}

// The duration ends the log with status 0, and what had arrived by its end is in the log,
// however late the logger got to look: a duration of a microsecond is over before its first
// look, as a longer one is for a logger a busy machine kept waiting for a processor.
TEST(LogStops, DurationEndsTheLogWithStatusZeroAndWhatHadArrivedLogged) {
  for (const char* duration : {"300ms", "0.000001"}) {
    SCOPED_TRACE(duration);
    Fifo fifo(temp("duration.fifo"));
    fifo.write(report(537, 500, "495.05", "1.6523"));
    const sim::ProcessResult r = log_run({fifo.path, "--duration", duration});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(values_of(r.out).size(), 1u);
    EXPECT_NE(r.err.find("1 lines: 1 report lines"), std::string::npos) << r.err;
  }
}

// The live chart on a real terminal (a pseudo-terminal the test holds): the cursor is hidden
// while it runs, and cursor and line mode are back after the end and after Ctrl-C. The client
// keeps no end of the logger's terminal open itself, so the end of what it reads (EIO) is the
// logger's last byte having arrived, however late a busy machine delivers it; the line mode
// is then read through the client's end. The bound only ends a logger that hangs.
const char kTerminal[] = R"(
import os, pty, select, signal, subprocess, sys, termios, time
program, source, interrupt = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
master, slave = pty.openpty()
child = subprocess.Popen([program, '--live', source, '--quiet'], stdin=slave, stdout=slave, stderr=slave)
os.close(slave)
seen = b''
interrupted = False
hang = time.monotonic() + 120
while True:
    if time.monotonic() > hang:
        child.kill()
        child.wait()
        sys.exit('the logger still held its terminal after 120 s; it showed: %r' % seen[-400:])
    if not select.select([master], [], [], 1)[0]:
        continue
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break  # the logger's terminal closed: all it wrote has been read
    if not chunk:
        break
    seen += chunk
    if interrupt and not interrupted and b'reports 3' in seen:
        child.send_signal(signal.SIGINT)
        interrupted = True
child.wait()
lflag = termios.tcgetattr(master)[3]
sys.stdout.write('status=%d\n' % child.returncode)
sys.stdout.write('hidden=%d\n' % (b'\x1b[?25l' in seen))
sys.stdout.write('shown_last=%d\n' % (seen.rfind(b'\x1b[?25h') > seen.rfind(b'\x1b[?25l')))
sys.stdout.write('echo=%d icanon=%d\n' % (bool(lflag & termios.ECHO), bool(lflag & termios.ICANON)))
sys.stdout.write('chart=%d\n' % ('reports 3'.encode() in seen))
)";

TEST(LogLive, TheTerminalIsRestoredAtTheEndAndAfterCtrlC) {
  std::string stream;
  for (int i = 0; i < 3; ++i) stream += report(537, 500, "495.05", "1.6523");
  const std::string recording = temp("live.txt");
  std::ofstream(recording, std::ios::binary) << stream;
  const sim::ProcessResult ended =
      sim::run_process({"/usr/bin/python3", "-c", kTerminal, VOLTMON_LOG_PATH, recording, "0"});
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "status=0\nhidden=1\nshown_last=1\necho=1 icanon=1\nchart=1\n");

  Fifo fifo(temp("live.fifo"));
  fifo.write(stream);
  const sim::ProcessResult stopped =
      sim::run_process({"/usr/bin/python3", "-c", kTerminal, VOLTMON_LOG_PATH, fifo.path, "1"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "status=130\nhidden=1\nshown_last=1\necho=1 icanon=1\nchart=1\n");
}

// The rows of the simulator's own CSV: seconds of virtual time, then the values and the
// power-up, as in voltmon-log's after its two time columns.
std::vector<std::string> simulator_rows(const std::string& csv) {
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(csv))
    if (line.rfind("seconds,", 0) != 0) rows.push_back(line.substr(line.find(',') + 1));
  return rows;
}

// The events of an events CSV as (event, detail).
std::vector<std::pair<std::string, std::string>> events_of(const std::string& csv) {
  std::vector<std::pair<std::string, std::string>> events;
  for (const std::string& line : lines_of(csv)) {
    if (line.rfind("host_time,", 0) == 0) continue;
    const size_t kind = line.find(',', line.find(',') + 1) + 1;
    const size_t detail = line.find(',', kind) + 1;
    events.emplace_back(line.substr(kind, detail - 1 - kind), line.substr(detail));
  }
  return events;
}

// The simulator's port as a pseudo-terminal under a stable name, virtual time held at every
// power-up until a client has it open, so a reader misses nothing.
struct SimulatedDevice {
  std::string link, csv;
  std::unique_ptr<sim::Process> process;
  SimulatedDevice(const std::string& name, const std::vector<std::string>& run) {
    link = temp(name + "-link");
    csv = temp(name + "-sim.csv");
    std::remove(link.c_str());
    std::remove(csv.c_str());
    std::vector<std::string> args = {VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", link, "--wait-for-host", "--csv",
                                     csv};
    args.insert(args.end(), run.begin(), run.end());
    process = std::make_unique<sim::Process>(args, temp(name + "-device.out"), temp(name + "-device.err"));
    wait_until([&] { return exists(link); });
  }
  ~SimulatedDevice() {
    if (process) process->signal(SIGKILL);  // a test that failed before the run's end
  }
  std::string err(const std::string& name) const { return test_files::read(temp(name + "-device.err")); }
};

// The simulator's serial port as a pseudo-terminal, read by voltmon-log through the real
// terminal: the same rows, with the same values, as the simulator's own CSV of what the host
// received in the same run, and the calibration line the simulator sent first.
TEST(LogEndToEnd, TheSimulatorsPseudoTerminalGivesTheSameRowsAsItsOwnCsv) {
  SimulatedDevice device("e2e", {"--seconds", "4", "--input", "demo"});
  ASSERT_TRUE(exists(device.link)) << device.err("e2e");
  const std::string csv = temp("e2e.csv"), events = temp("e2e-events.csv");
  const sim::ProcessResult got = log_run({device.link, "--no-reconnect", "--csv", csv, "--events", events});
  EXPECT_EQ(device.process->wait(), 0) << device.err("e2e");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.err.find("the port went away"), std::string::npos) << got.err;

  std::vector<std::string> want = simulator_rows(test_files::read(device.csv));
  ASSERT_GT(want.size(), 25u);
  // The last line may still have been in the terminal when the simulator ended and closed it.
  const std::vector<std::string> rows = values_of(test_files::read(csv));
  if (rows.size() + 1 == want.size()) want.pop_back();
  EXPECT_EQ(rows, want);
  const auto ev = events_of(test_files::read(events));
  ASSERT_GE(ev.size(), 1u);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"calibration", "0.00"})) << "the demo input is 0 V at first";

  // Host times rise with the rows, about one cycle (76 ms) apart.
  double previous = -1;
  for (const std::string& line : lines_of(test_files::read(csv))) {
    if (line.rfind("host_time", 0) == 0) continue;
    const double seconds = std::stod(line.substr(line.find(',') + 1));
    EXPECT_GE(seconds, previous);
    previous = seconds;
  }
  EXPECT_GT(previous, 2.0) << "read in real time, not all at the end";
}

// A power cycle in the middle of a run: the simulator's terminal hangs up and comes back under
// the same link; voltmon-log marks both, reopens it, catches the fresh calibration line and goes
// on counting the second power-up, row for row as the simulator's CSV has it.
TEST(LogEndToEnd, APowerCycleIsMarkedAndTheLogGoesOnWithTheFreshCalibration) {
  const std::vector<std::string> run = {"--seconds", "6", "--power-cycle-at", "3"};
  // The same run without a terminal, as fast as it goes, for the number of rows to expect and
  // the two calibration lines.
  std::vector<std::string> reference = {VOLTMON_SIM_PATH, "--serial", temp("cycle-serial.txt"), "--csv",
                                        temp("cycle-ref.csv"), "--quiet"};
  reference.insert(reference.end(), run.begin(), run.end());
  ASSERT_EQ(sim::run_process(reference).status, 0);
  const size_t rows_expected = simulator_rows(test_files::read(temp("cycle-ref.csv"))).size();
  const std::string ref_events = temp("cycle-ref-events.csv");
  ASSERT_EQ(log_run({temp("cycle-serial.txt"), "--events", ref_events, "--csv", temp("cycle-ref-log.csv")}).status, 0);
  const auto calibrations = events_of(test_files::read(ref_events));
  ASSERT_EQ(calibrations.size(), 2u) << test_files::read(ref_events);

  SimulatedDevice device("cycle", run);
  ASSERT_TRUE(exists(device.link)) << device.err("cycle");
  const std::string csv = temp("cycle.csv"), events = temp("cycle-events.csv");
  const sim::ProcessResult got = log_run({device.link, "--csv", csv, "--events", events, "--lines",
                                          std::to_string(rows_expected), "--duration", "30"});
  EXPECT_EQ(device.process->wait(), 0) << device.err("cycle");
  ASSERT_EQ(got.status, 0) << got.err;

  std::vector<std::string> want = simulator_rows(test_files::read(device.csv));
  ASSERT_EQ(want.size(), rows_expected);
  EXPECT_EQ(want.back().substr(want.back().rfind(',')), ",2") << "the rows after the power cycle are its second power-up";
  // The last line may still have been in the terminal when the simulator ended and closed it
  // (the logger then waits out its --duration for it).
  const std::vector<std::string> rows = values_of(test_files::read(csv));
  if (rows.size() + 1 == want.size()) want.pop_back();
  EXPECT_EQ(rows, want);

  const auto ev = events_of(test_files::read(events));
  ASSERT_EQ(ev.size(), 4u) << test_files::read(events);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"calibration", calibrations[0].second}));
  EXPECT_EQ(ev[1], (std::pair<std::string, std::string>{"port_lost", device.link}));
  EXPECT_EQ(ev[2], (std::pair<std::string, std::string>{"port_opened", device.link}));
  EXPECT_EQ(ev[3], (std::pair<std::string, std::string>{"reset", calibrations[1].second}));
  EXPECT_NE(got.err.find("2 calibrations (1 resets), port lost 1 times"), std::string::npos) << got.err;
}

}  // namespace
