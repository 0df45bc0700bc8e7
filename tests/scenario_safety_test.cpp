// Scenarios, signals and outputs that can neither hang nor mislead: patterns from a user's
// file are matched in time linear in the line or refused when the file is read; Ctrl-C,
// SIGTERM and SIGHUP end a run with the shell's status for them and its outputs whole; a
// reader that goes away is a failed write; no file a scenario names is another's output or an
// input; a step that cannot happen fails; the summary and the JSON tell the same run; and a
// failure that ties with a wait wins.
//
// Every run here is its own process group, waited for (its end is an event: a pidfd becoming
// readable) at most kRunLimit, and killed with its group on every way out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fifo_reader.h"
#include "file_helpers.h"

namespace {

using test_files::exists;
using test_files::put;
using test_files::read;

constexpr int kRunLimitMs = 120000;  // a run that has not ended by then hangs

// A program started in a folder of its own, in its own process group.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::string& cwd) : out_(cwd + "/.out"), err_(cwd + "/.err") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so that the group exists whichever runs first
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Started() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      wait_for_end();
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  void signal(int number) { kill(pid_, number); }
  // The exit status (128 + N when signal N ended it), or -1 if it did not end within the limit.
  int wait_for_end() {
    if (pid_ <= 0) return status_;
    pollfd p = {pidfd_, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, kRunLimitMs)) < 0 && errno == EINTR) {
    }
    if (ready == 0) return -1;  // still running: the destructor kills it
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    kill(-pid_, SIGKILL);  // whatever it left in its group
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

struct Ran {
  int status;
  std::string out, err;
};

class Safety : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(::testing::TempDir()) + "voltmon-safety-XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string at(const std::string& name) const { return dir + "/" + name; }
  // A scenario file in the folder, with its steps after a common head.
  std::string scenario(const std::string& name, const std::string& steps, const std::string& head = "") {
    put(at(name), "input: const:0\ntimeout: 60s\n" + head + "steps:\n" + steps);
    return name;
  }
  // voltmon-sim with `args` in the folder, to its end.
  Ran sim(std::vector<std::string> args) {
    args.insert(args.begin(), VOLTMON_SIM_PATH);
    Started run(args, dir);
    const int status = run.wait_for_end();
    return {status, run.out(), run.err()};
  }
  // A shell script in the folder, $SIM naming the simulator.
  Ran shell(const std::string& script) {
    return sim_like({"/bin/bash", "-c", "SIM='" + std::string(VOLTMON_SIM_PATH) + "'\n" + script});
  }
  Ran sim_like(const std::vector<std::string>& argv) {
    Started run(argv, dir);
    const int status = run.wait_for_end();
    return {status, run.out(), run.err()};
  }
  std::string dir;
};

// `n` fail-on steps with an expression each.
std::string many_expressions(int n) {
  std::string steps;
  for (int i = 0; i < n; ++i) steps += "  - fail-on: {regex: 'X" + std::to_string(i) + "$'}\n";
  return steps;
}

nlohmann::json first_run(const std::string& path) { return nlohmann::json::parse(read(path)).at("runs").at(0); }

// ---------------------------------------------------------------------------------------------
// Patterns.

TEST_F(Safety, PatternsThatWouldBacktrackForeverAreMatchedInTimeLinearInTheLine) {
  // Each of these held a backtracking matcher on the first report line for ever; matched in
  // linear time the virtual timeout fires as written.
  const struct {
    const char* what;
    std::string steps;
    int status;
    const char* message;
  } cases[] = {
      {"alternatives under a star", "  - wait-serial: {regex: '(.|.)*X', timeout: 2s}\n", 1,
       "wait-serial: /(.|.)*X/ not seen within 2 s, at 2.0"},
      {"a star under a star", "  - wait-serial: {regex: '(.*)*X', timeout: 2s}\n", 1,
       "wait-serial: /(.*)*X/ not seen within 2 s, at 2.0"},
      {"a fail-on over every line", "  - fail-on: {regex: '(.*)*X'}\n  - wait-cycles: 40\n", 0, ""},
      {"still matches what it should", "  - fail-on: {regex: '(.*)*V$'}\n  - wait-cycles: 2\n", 1,
       "fail-on: a line matching /(.*)*V$/ arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = sim({"--scenario", scenario("s.yaml", c.steps), "--serial", "/dev/null"});
    ASSERT_NE(r.status, -1) << "the run did not end";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(Safety, APatternBeyondTheBoundsOrThatCannotBeMatchedInLinearTimeIsRefusedWhereItIsWritten) {
  const struct {
    const char* what;
    std::string step;
    const char* message;
  } cases[] = {
      {"25,000 nested groups (a 50 KB file)", "  - fail-on: {regex: '" + std::string(25000, '(') + std::string(25000, ')') + "'}\n",
       "s.yaml:4:22: fail-on regex: an expression of 50000 bytes, more than 1024"},
      {"groups nested deeper than the bound", "  - fail-on: {regex: '" + std::string(40, '(') + "a" + std::string(40, ')') + "'}\n",
       "s.yaml:4:22: fail-on regex: groups nested 40 deep, more than 32"},
      {"a look-ahead", "  - wait-serial: {regex: '零点(?=校准)'}\n",
       "s.yaml:4:26: wait-serial regex: not a regular expression this simulator can match: invalid perl operator: (?="},
      {"a back-reference", "  - wait-serial: {regex: '(0)\\1'}\n",
       "s.yaml:4:26: wait-serial regex: not a regular expression this simulator can match: invalid escape sequence: \\1"},
      {"a text beyond the bound", "  - wait-serial: '" + std::string(2000, 'x') + "'\n",
       "s.yaml:4:18: wait-serial: a text of 2000 bytes, more than 1024"},
      {"more expressions than the bound", many_expressions(101),
       "s.yaml:104:22: fail-on regex: more than 100 expressions in one scenario"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = sim({"--scenario", scenario("s.yaml", c.step), "--serial", "out.txt"});
    ASSERT_NE(r.status, -1) << "the run did not end";
    EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 300);
    EXPECT_FALSE(exists(at("out.txt"))) << "refused before anything ran";
  }
  const Ran flag = sim({"--expect", std::string(2000, 'x'), "--seconds", "1"});
  EXPECT_EQ(flag.status, 2);
  EXPECT_NE(flag.err.find("--expect: a text of 2000 bytes, more than 1024"), std::string::npos) << flag.err;
}

TEST_F(Safety, AtATieWithAWaitTheFailureWins) {
  // The wait and the fail-on end on the same byte of the calibration line "零点校准值: 0.00".
  const struct {
    const char* what;
    std::string steps;
  } cases[] = {
      {"the same text, fail-on first", "  - fail-on: \"零点校准值\"\n  - wait-serial: \"零点校准值\"\n"},
      {"the same text, fail-on started by the wait", "  - wait-serial: \"零点校准值\"\n  - fail-on: \"零点校准值\"\n"
                                                      "  - wait-cycles: 3\n"},
      {"texts of different lengths", "  - wait-serial: \"校准值\"\n  - fail-on: \"零点校准值\"\n  - wait-cycles: 3\n"},
      {"a line expression after a line wait", "  - wait-serial: {regex: '^零点校准值'}\n  - fail-on: {regex: '0\\.00$'}\n"
                                              "  - wait-cycles: 3\n"},
      {"a line that ends later in the chunk", "  - wait-serial: \"零点\"\n  - fail-on: {regex: '校准值: 0'}\n"
                                              "  - wait-cycles: 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = sim({"--scenario", scenario("s.yaml", c.steps), "--serial", "/dev/null"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("fail-on: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("arrived, at 0.527 s of virtual time"), std::string::npos) << r.err;
  }
  // Once time has passed the fail-on looks only ahead.
  const Ran later = sim({"--scenario", scenario("s.yaml", "  - wait-serial: \"校准值\"\n  - delay: 1ms\n"
                                                          "  - fail-on: \"零点校准值\"\n  - wait-cycles: 3\n"),
                         "--serial", "/dev/null"});
  EXPECT_EQ(later.status, 0) << later.err;
}

// ---------------------------------------------------------------------------------------------
// Files.

TEST_F(Safety, AReferenceIsNeverAnOutputAndTwoWritersNeverShareAFile) {
  const std::string ref = "P4\n128 64\n" + std::string(1024, '\0');
  const struct {
    const char* what;
    std::vector<std::string> steps;  // one scenario each
    std::vector<std::string> flags;
    const char* message;
  } cases[] = {
      {"save-to onto its own reference", {"  - take-screenshot: {save-to: ref.pbm, compare-with: ref.pbm}\n"}, {},
       "s0.yaml:5:5: take-screenshot save-to ref.pbm is the input s0.yaml:5:5: take-screenshot compare-with"},
      {"save-to onto --screen", {"  - take-screenshot: screen.png\n"}, {"--screen", "screen.png"}, "are the same file"},
      {"save-to onto --gif", {"  - take-screenshot: a.png\n"}, {"--gif", "./a.png"}, "are the same file"},
      {"save-to onto --serial", {"  - take-screenshot: a.pbm\n"}, {"--serial", "a.pbm"}, "are the same file"},
      {"save-to onto --json", {"  - take-screenshot: a.png\n"}, {"--json", "a.png"}, "are the same file"},
      {"save-to onto --junit", {"  - take-screenshot: a.png\n"}, {"--junit", "a.png"}, "are the same file"},
      {"the difference picture onto --csv",
       {"  - take-screenshot: {save-to: a.png, compare-with: ref.pbm}\n"}, {"--csv", "a.diff.png"}, "are the same file"},
      {"--csv onto a set-input file", {"  - set-input: counts:counts.txt\n"}, {"--csv", "counts.txt"},
       "--csv counts.txt is the input s0.yaml:5:5: set-input"},
      {"two scenarios of one set saving to one file", {"  - take-screenshot: shot.png\n", "  - take-screenshot: shot.png\n"},
       {"-j", "2"}, "s0.yaml:5:5: take-screenshot save-to shot.png and s1.yaml:5:5: take-screenshot save-to shot.png are the same file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(at("ref.pbm"), ref);
    put(at("counts.txt"), "512\n");
    // (A set of scenarios names no --serial: each has its own.)
    std::vector<std::string> args;
    if (c.steps.size() == 1) args = {"--serial", "/dev/null"};
    for (size_t i = 0; i < c.steps.size(); ++i)
      args.insert(args.end(), {"--scenario", scenario("s" + std::to_string(i) + ".yaml", "  - wait-cycles: 2\n" + c.steps[i])});
    for (const std::string& f : c.flags) args.push_back(f);
    if (c.flags.size() && c.flags[0] == "--serial") args.erase(args.begin(), args.begin() + 2);
    const Ran r = sim(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cycles in"), std::string::npos) << "refused before anything ran";
    EXPECT_TRUE(read(at("ref.pbm")) == ref) << "the reference is as it was";
    EXPECT_EQ(read(at("counts.txt")), "512\n");
    for (const char* made : {"screen.png", "a.png", "a.pbm", "shot.png", "a.diff.png"}) EXPECT_FALSE(exists(at(made))) << made;
  }
}

// ---------------------------------------------------------------------------------------------
// Signals and standard output.

TEST_F(Safety, CtrlCSigtermAndSighupEndTheRunWithTheShellsStatusAndItsOutputsWhole) {
  const struct {
    int number;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.number));
    for (const char* old : {"c.csv", "j.json", "s.png"}) put(at(old), "old");
    // The serial stream as it comes: once a report line is there, the run is under way.
    FifoReader serial(at("serial.fifo"));
    ASSERT_TRUE(serial.ok());
    Started run({VOLTMON_SIM_PATH, "--realtime", "20", "--seconds", "600", "--input", "const:0", "--serial",
                 "serial.fifo", "--csv", "c.csv", "--json", "j.json", "--screen", "s.png"},
                dir);
    const bool under_way = serial.wait_for("原始ADC值", kRunLimitMs);
    if (under_way) run.signal(c.number);
    serial.drain(kRunLimitMs);
    ASSERT_TRUE(under_way) << serial.seen();
    EXPECT_EQ(run.wait_for_end(), c.status) << run.err();
    EXPECT_NE(run.err().find("interrupted at"), std::string::npos) << run.err();
    const nlohmann::json json = first_run(at("j.json"));
    EXPECT_EQ(json.at("result"), "interrupted");
    EXPECT_EQ(json.at("exit_status"), c.status);
    const std::string csv = read(at("c.csv"));
    EXPECT_EQ(csv.rfind("seconds,raw,", 0), 0u) << csv.substr(0, 80);
    EXPECT_EQ(static_cast<uint64_t>(std::count(csv.begin(), csv.end(), '\n') - 1), json.at("report_lines").get<uint64_t>());
    EXPECT_EQ(read(at("s.png")).substr(0, 4), "\x89PNG");
  }
}

TEST_F(Safety, ASignalEndsARunWhoseStandardOutputsReaderHasStoppedReading) {
  // The reader takes the first report line and then nothing more: the run soon waits on a
  // full pipe, and the signal must end it there, the other outputs written, the pipe's
  // unread bytes dropped.
  FifoReader stalled(at("stdout.fifo"));
  ASSERT_TRUE(stalled.ok());
  Started run({"/bin/bash", "-c", "exec '" + std::string(VOLTMON_SIM_PATH) +
                                      "' --seconds 100000 --json j.json --csv c.csv > stdout.fifo"},
              dir);
  ASSERT_TRUE(stalled.wait_for("原始ADC值", kRunLimitMs)) << stalled.seen();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_for_end(), 143) << run.err();
  const nlohmann::json json = first_run(at("j.json"));
  EXPECT_EQ(json.at("result"), "interrupted");
  EXPECT_EQ(read(at("c.csv")).rfind("seconds,raw,", 0), 0u);
}

TEST_F(Safety, ASignalToASetOfScenariosEndsEachOfThemAndItsReportsAreWritten) {
  // Each scenario saves a picture once it is under way, then waits far longer than the test.
  // Two at a time both are under way when the signal comes; one at a time the second never
  // starts, and the reports say so.
  const std::string steps = "  - wait-serial: \"零点校准值\"\n  - take-screenshot: started-N.png\n"
                            "  - wait-cycles: 1000000\n";
  for (const int jobs : {2, 1}) {
    SCOPED_TRACE(jobs);
    for (const char* old : {"started-0.png", "started-1.png", "all.json", "all.xml"}) std::remove(at(old).c_str());
    // (In real time, so that the signal comes long before the scenarios' timeout.)
    std::vector<std::string> args = {VOLTMON_SIM_PATH, "-j", std::to_string(jobs), "--realtime", "1",
                                     "--json", "all.json", "--junit", "all.xml"};
    for (const char* n : {"0", "1"}) {
      std::string own = steps;
      own.replace(own.find('N'), 1, n);
      args.insert(args.end(), {"--scenario", scenario(std::string("s") + n + ".yaml", own, "")});
    }
    const auto under_way = [&] { return exists(at("started-0.png")) && (jobs == 1 || exists(at("started-1.png"))); };
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    Started set(args, dir);
    while (!under_way()) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, kRunLimitMs) <= 0) break;
      char events[4096];
      if (::read(watch, events, sizeof(events)) < 0 && errno != EINTR) break;
    }
    close(watch);
    ASSERT_TRUE(under_way()) << set.err();
    set.signal(SIGTERM);
    EXPECT_EQ(set.wait_for_end(), 143) << set.err();
    const nlohmann::json runs = nlohmann::json::parse(read(at("all.json"))).at("runs");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("result"), "interrupted") << runs[0].dump();
    EXPECT_EQ(runs[1].at("result"), jobs == 2 ? "interrupted" : "error") << runs[1].dump();
    if (jobs == 1) {
      EXPECT_EQ(runs[1].at("message"), "not run: interrupted before it started");
    }
    for (const auto& run : runs) EXPECT_EQ(run.at("exit_status"), 143);
    EXPECT_FALSE(jobs == 1 && exists(at("started-1.png")));
    const std::string xml = read(at("all.xml"));
    EXPECT_NE(xml.find("</testsuites>"), std::string::npos) << xml.substr(0, 200);
  }
}

TEST_F(Safety, AReaderThatGoesAwayIsAFailedWriteOfStandardOutputAndTheOtherOutputsAreWritten) {
  put(at("x.csv"), "old");
  const Ran r = shell("\"$SIM\" --seconds 100 --csv x.csv --json x.json | head -c 10 > /dev/null\n"
                      "echo \"status ${PIPESTATUS[0]}\" >&2");
  ASSERT_NE(r.status, -1);
  EXPECT_NE(r.err.find("standard output: write failed: Broken pipe"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("status 2\n"), std::string::npos) << r.err;
  const nlohmann::json json = first_run(at("x.json"));
  EXPECT_EQ(json.at("ended_by"), "output-failed");
  const std::string csv = read(at("x.csv"));
  EXPECT_EQ(csv.rfind("seconds,raw,", 0), 0u) << csv.substr(0, 80);
}

// ---------------------------------------------------------------------------------------------
// Steps that cannot happen, and what the reports say of power cycles.

TEST_F(Safety, AStepThatCannotHappenFailsSayingWhy) {
  const struct {
    const char* what;
    std::string head;
    std::string steps;
    const char* message;
  } cases[] = {
      {"a touch while the power is off", "",
       "  - wait-cycles: 2\n  - power-cycle: {off: 5s}\n  - host: touch-1200\n",
       "s.yaml:6: host: no serial port on the bus to touch: the power is off, at 1.7"},
      {"a touch with no host attached", "host: none\n", "  - wait-cycles: 2\n  - host: touch-1200\n",
       "s.yaml:6: host: no serial port on the bus to touch: no host is attached"},
      {"a touch in the boot loader", "",
       "  - wait-cycles: 2\n  - host: touch-1200\n  - host: touch-1200\n  - power-cycle: {}\n  - wait-cycles: 2\n",
       "s.yaml:6: host: no serial port on the bus to touch: the board is in its USB boot loader"},
      {"the scenario ends while the power is off", "", "  - wait-cycles: 2\n  - power-cycle: {off: 1e7s}\n",
       "s.yaml:5: power-cycle: the scenario ended with the power still off: the board did not start again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = sim({"--scenario", scenario("s.yaml", c.steps, c.head), "--serial", "/dev/null", "--json", "j.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("voltmon-sim: " + std::string(c.message)), std::string::npos) << r.err;
    EXPECT_EQ(first_run(at("j.json")).at("result"), "failed");
  }
}

TEST_F(Safety, TheSummaryAndTheJsonTellTheSameRunPowerCyclesIncluded) {
  const struct {
    std::vector<std::string> flags;
    bool power_off_at_end;
  } cases[] = {
      {{"--seconds", "10", "--power-cycle-at", "0.5"}, false},  // the first start-up never completes
      {{"--seconds", "3"}, false},
      {{"--seconds", "6", "--power-cycle-at", "2", "--power-cycle-at", "2.05"}, false},
      {{"--cycles", "40", "--power-cycle-at", "1"}, false},
      {{"--seconds", "10", "--power-cycle-at", "9.95"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--serial", "/dev/null", "--json", "j.json", "--csv", "c.csv"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Ran r = sim(args);
    SCOPED_TRACE(r.err);
    ASSERT_EQ(r.status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("voltmon-sim: ([0-9]+) cycles in ")));
    const nlohmann::json json = first_run(at("j.json"));
    EXPECT_EQ(std::stoull(m[1]), json.at("cycles").get<uint64_t>());
    const std::string csv = read(at("c.csv"));
    EXPECT_EQ(static_cast<uint64_t>(std::count(csv.begin(), csv.end(), '\n') - 1), json.at("report_lines").get<uint64_t>());
    EXPECT_EQ(json.at("ended_power_off"), c.power_off_at_end);
    EXPECT_EQ(r.err.find("; the power off at the end;") != std::string::npos, c.power_off_at_end);
    EXPECT_EQ(r.err.find("start-up did not complete"), std::string::npos);
  }
}

}  // namespace
