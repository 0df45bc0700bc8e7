// voltmon-log as a user drives it: its command line, a recorded stream through every output,
// Ctrl-C and SIGTERM leaving every output whole, the live chart on a real terminal, and the
// simulator's pseudo-terminal read end to end against the simulator's own serial stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.h"
#include "sim/error.h"
#include "sim/subprocess.h"
#include "tools/log_options.h"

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
      {{"--csv", temp("x.csv"), "--jsonl", temp("x.csv")}, "--csv and --jsonl name the same file"},
      {{"--jsonl", "-"}, "--csv and --jsonl name the same file (-)"},
      {{"--events", "-", "--jsonl", "-", "--csv", "c.csv"}, "--jsonl and --events name the same file (-)"},
      {{recording, "--csv", recording}, "--csv " + recording + ": is the input"},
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
  const std::vector<std::string> ev = lines_of(test_files::read(events));
  ASSERT_EQ(ev.size(), 5u) << test_files::read(events);
  EXPECT_EQ(ev[0], "host_time,seconds,event,detail");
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
  EXPECT_NE(full.err.find("--jsonl /dev/full: write failed"), std::string::npos) << full.err;
  EXPECT_EQ(values_of(test_files::read(kept)).size(), 3u);
  const sim::ProcessResult stdout_full =
      sim::run_process({"/bin/sh", "-c", std::string(VOLTMON_LOG_PATH) + " '" + input + "' --quiet > /dev/full"});
  EXPECT_EQ(stdout_full.status, 2);
  EXPECT_NE(stdout_full.err.find("standard output: write failed"), std::string::npos) << stdout_full.err;

  // --lines stops after that many report lines.
  const sim::ProcessResult two = log_run({input, "--lines", "2", "--quiet"});
  EXPECT_EQ(values_of(two.out).size(), 2u) << two.out;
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

TEST(LogStops, CtrlCSigtermAndAHangUpLeaveEveryOutputWhole) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string tag = std::to_string(sig);
    Fifo fifo(temp("stop-" + tag + ".fifo"));
    const std::string csv = temp("stop-" + tag + ".csv"), plot = temp("stop-" + tag + ".png"),
                      jsonl = temp("stop-" + tag + ".jsonl");
    std::remove(csv.c_str());
    sim::Process logger(
        {VOLTMON_LOG_PATH, fifo.path, "--csv", csv, "--jsonl", jsonl, "--plot", plot, "--plot-every", "0.1"},
        temp("stop.out"), temp("stop-" + tag + ".err"));
    std::string sent = "零点校准值: 12.50\r\n";
    for (int i = 0; i < 30; ++i) sent += report(537, 500, "495.05", "1.6523");
    fifo.write(sent + "原始ADC值: 5");  // the last line unfinished
    // Wait until the first plot refresh shows the logger has read them.
    for (int i = 0; i < 300 && !exists(plot); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(csv)) << "the CSV appears whole at the end, not before";
    logger.signal(sig);
    EXPECT_EQ(logger.wait(), 130) << test_files::read(temp("stop-" + tag + ".err"));
    const std::string text = test_files::read(csv);
    EXPECT_EQ(values_of(text).size(), 30u);
    EXPECT_EQ(text.back(), '\n') << "no half row";
    EXPECT_EQ(lines_of(test_files::read(jsonl)).size(), 31u);
    EXPECT_EQ(test_files::read(plot).compare(1, 3, "PNG"), 0);
    EXPECT_EQ(leftovers("logcli-stop-" + tag + ".csv") + leftovers("logcli-stop-" + tag + ".png"), 0)
        << "no temporaries left behind";
    EXPECT_NE(test_files::read(temp("stop-" + tag + ".err")).find("31 lines: 30 report lines"), std::string::npos);
  }
}

TEST(LogStops, ANamedPortNotThereYetIsWaitedForUnlessTheLogIsToEndWithIt) {
  const std::string late = temp("late-port.txt");
  std::remove(late.c_str());
  const sim::ProcessResult refused = log_run({late, "--no-reconnect"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(late + ": cannot open: No such file or directory"), std::string::npos) << refused.err;

  sim::Process logger({VOLTMON_LOG_PATH, late, "--csv", temp("late.csv")}, temp("late.out"), temp("late.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string written = late + ".new";
  std::ofstream(written, std::ios::binary) << "零点校准值: 12.50\r\n" << report(537, 500, "495.05", "1.6523");
  ASSERT_EQ(std::rename(written.c_str(), late.c_str()), 0);
  EXPECT_EQ(logger.wait(), 0) << test_files::read(temp("late.err"));
  EXPECT_NE(test_files::read(temp("late.err")).find("waiting for " + late + " to appear"), std::string::npos);
  EXPECT_EQ(values_of(test_files::read(temp("late.csv"))), (std::vector<std::string>{"537,500,495.05,1.6523,1"}));
}

TEST(LogStops, DurationEndsTheLogWithStatusZero) {
  Fifo fifo(temp("duration.fifo"));
  fifo.write(report(537, 500, "495.05", "1.6523"));
  const sim::ProcessResult r = log_run({fifo.path, "--duration", "300ms"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(values_of(r.out).size(), 1u);
  EXPECT_NE(r.err.find("1 lines: 1 report lines"), std::string::npos) << r.err;
}

// The live chart on a real terminal (a pseudo-terminal the test holds): the cursor is hidden
// while it runs, and cursor and line mode are back after the end and after Ctrl-C.
const char kTerminal[] = R"(
import os, pty, signal, subprocess, sys, termios, time
program, source, interrupt = sys.argv[1], sys.argv[2], sys.argv[3] == '1'
master, slave = pty.openpty()
os.write(master, b'')
child = subprocess.Popen([program, '--live', source, '--quiet'], stdin=slave, stdout=slave, stderr=slave)
seen = b''
start = time.time()
interrupted = False
while child.poll() is None and time.time() - start < 20:
    import select
    if select.select([master], [], [], 0.05)[0]:
        seen += os.read(master, 65536)
    if interrupt and not interrupted and b'reports 3' in seen:
        child.send_signal(signal.SIGINT)
        interrupted = True
child.wait()
while select.select([master], [], [], 0.1)[0]:
    try:
        seen += os.read(master, 65536)
    except OSError:
        break
attrs = termios.tcgetattr(slave)
lflag = attrs[3]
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
    for (int i = 0; i < 500 && !exists(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
