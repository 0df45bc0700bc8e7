// The firmware under a debugger, driven in batch mode as the README's "Debugging" section
// shows it: on the host, gdb on voltmon-sim (the firmware image is loaded at every power-up,
// so its breakpoints are pending and must survive the reload); on the instruction set,
// gdb-multiarch on the Cortex-M33 build under QEMU's GDB stub (scripts/m33-debug.sh). What
// the debugger shows is checked against the serial stream of the same run, and real-time
// pacing against the wall time the program was held at a breakpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_helpers.h"
#include "own_process.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "debugger-" + name; }

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    if (access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The value of gdb's history entry $N in its output ("$3 = 36.5").
std::string value(const std::string& out, int n) {
  std::smatch m;
  const std::regex re("\\$" + std::to_string(n) + " = ([^\\n]*)");
  return std::regex_search(out, m, re) ? m[1].str() : "(no $" + std::to_string(n) + ")";
}

// A field of the n-th report line (0: the first) of a serial stream: "零点校准后ADC值" -> "802".
std::string report_field(const std::string& serial, int n, const std::string& field) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = serial.find("原始ADC值", at);
    if (at == std::string::npos) return "(no report line " + std::to_string(n) + ")";
    if (i < n) at += 1;
  }
  const size_t start = serial.find(field + ": ", at) + field.size() + 2;
  return serial.substr(start, serial.find_first_of(" V\r", start) - start);
}

// Under the sanitizers the leak check cannot run under a debugger: it is left out there.
std::string leak_check_off() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("set environment ASAN_OPTIONS ") + (asan && *asan ? std::string(asan) + ":" : "") +
         "detect_leaks=0\n";
}

// gdb in batch mode on the command file's commands, the program's own children taken down
// with it whatever way it ends (the program runs in a process group of its own under gdb).
struct Gdb {
  std::string out;
  std::optional<int> status;
  Gdb(const std::string& name, const std::string& commands, std::vector<std::string> program) {
    const std::string script = temp(name + ".gdb");
    test_files::put(script,
                    "set pagination off\nset confirm off\nset breakpoint pending on\n"
                    "set exec-wrapper setpriv --pdeathsig KILL\n" +
                        leak_check_off() + commands);
    std::vector<std::string> argv = {"gdb", "-nx", "-batch", "-x", script, "--args"};
    argv.insert(argv.end(), program.begin(), program.end());
    OwnProcess gdb(argv, temp(name + ".out"), temp(name + ".err"));
    status = gdb.wait_for(std::chrono::seconds(120));
    out = test_files::read(temp(name + ".out")) + test_files::read(temp(name + ".err"));
  }
};

// A session of the README's "Debugging" section, under its heading `part`: the arguments of
// the program on its "$ PROGRAM" line, and the commands typed at gdb's prompt.
struct Session {
  std::vector<std::string> args;
  std::string commands;
};
Session readme_session(const std::string& part, const std::string& program) {
  const std::string readme = test_files::read(VOLTMON_SOURCE_DIR "/README.md");
  const size_t from = readme.find("\n### " + part + "\n", readme.find("\n## Debugging\n"));
  const size_t to = readme.find("\n#", from + 1);
  std::istringstream lines(readme.substr(from, to - from));
  Session session;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("(gdb) ", 0) == 0) session.commands += line.substr(6) + "\n";
    if (line.rfind("$ " + program + " ", 0) != 0) continue;
    std::istringstream words(line.substr(2 + program.size() + 1));
    for (std::string word; words >> word;) session.args.push_back(word);
  }
  return session;
}

// voltmon-sim with `args`, as the program gdb runs.
std::vector<std::string> sim(std::vector<std::string> args) {
  args.insert(args.begin(), VOLTMON_SIM_PATH);
  return args;
}

TEST(HostDebugger, BreaksInTheFirmwareWatchesItsFilterStepsACycleAndBreaksAgainAfterTheImageReload) {
  if (!installed("gdb")) GTEST_SKIP() << "gdb is not installed (bash scripts/setup.sh installs it)";
  // The README's session, as written: the default input, a power cycle at 2 s.
  const Session session = readme_session("On the host", "gdb -q --args build/tools/voltmon-sim");
  const std::vector<std::string> expected_args = {"--seconds", "3", "--power-cycle-at", "2", "--serial", "serial.txt"};
  ASSERT_EQ(session.args, expected_args) << "the checks below are of this run";
  const std::string serial = temp("session.serial");
  std::vector<std::string> args = session.args;
  args.back() = serial;
  const Gdb gdb("session", session.commands, sim(args));
  ASSERT_EQ(gdb.status, 0) << gdb.out;
  const std::string& out = gdb.out;
  const std::string stream = test_files::read(serial);

  // The first call of the filter: its argument is the first line's calibrated reading, the
  // filter's state is at its power-up values, and it returns the first line's filtered value.
  EXPECT_NE(out.find("Breakpoint 1, kalman_filter (measurement="), std::string::npos) << out;
  EXPECT_EQ(value(out, 1), report_field(stream, 0, "零点校准后ADC值")) << out;
  EXPECT_EQ(value(out, 2), "0");
  EXPECT_EQ(value(out, 3), "1");
  ASSERT_NE(out.find("Value returned is $4 = "), std::string::npos) << out;
  EXPECT_NEAR(std::stod(value(out, 4)), std::stod(report_field(stream, 0, "卡尔曼滤波后ADC")), 0.005);

  // The watch stops at the second cycle's update, from the first line's value to the second's.
  const std::regex watched("Old value = ([0-9.]+)\\nNew value = ([0-9.]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, watched)) << out;
  EXPECT_EQ(m[1].str(), value(out, 4));
  EXPECT_NEAR(std::stod(m[2].str()), std::stod(report_field(stream, 1, "卡尔曼滤波后ADC")), 0.005);

  // Stepping through a cycle: the statements of loop() one after the other.
  size_t at = out.find("Breakpoint 3, loop ()");
  ASSERT_NE(at, std::string::npos) << out;
  for (const char* statement : {"apply_zero_calibration(raw_adc)", "kalman_filter(static_cast<float>", "print_report_line(",
                                "push_voltage_ratio(", "delay(CYCLE_PAUSE_MS)"}) {
    at = out.find(statement, at);
    EXPECT_NE(at, std::string::npos) << "stepped past " << statement << ":\n" << out;
    if (at == std::string::npos) break;
  }

  // The second power-up: the breakpoint set before the reload stops there, 100 ms after the
  // power went, with the new image's globals at their power-up values again.
  EXPECT_NE(out.find("warning: Temporarily disabling breakpoints for unloaded shared library"), std::string::npos);
  EXPECT_NE(out.find(", setup () at "), std::string::npos) << out;
  EXPECT_EQ(value(out, 5), "2100000000");
  EXPECT_EQ(value(out, 6), "0");
  EXPECT_EQ(value(out, 7), "0");
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(stream.find("零点校准值"), 0u);
  EXPECT_NE(stream.find("零点校准值", 1), std::string::npos) << "the second power-up's calibration line";
}

TEST(HostDebugger, RealTimePacingDoesNotRushToCatchUpTheTimeHeldAtABreakpoint) {
  if (!installed("gdb")) GTEST_SKIP() << "gdb is not installed (bash scripts/setup.sh installs it)";
  // Held for 1.5 s at the first cycle (1.552 s of virtual time); after that the run has
  // (3 - 1.552) / 2 = 0.72 s of wall time to go at a ratio of 2. Caught up, it would be over
  // as soon as it is let go: the 0.72 s came and went while it was held. (The sleep is the
  // stretch the program is held for, not a wait for something.)
  const Gdb gdb("held",
                "break loop\n"
                "run\n"
                "delete\n"
                "python import time; held = time.monotonic(); time.sleep(1.5)\n"
                "continue\n"
                "python print('after the hold: %.3f s' % (time.monotonic() - held))\n",
                sim({"--seconds", "3", "--realtime", "2", "--serial", temp("held.serial"), "--quiet"}));
  ASSERT_EQ(gdb.status, 0) << gdb.out;
  std::smatch m;
  const std::regex after("after the hold: ([0-9.]+) s");
  ASSERT_TRUE(std::regex_search(gdb.out, m, after)) << gdb.out;
  EXPECT_GE(std::stod(m[1].str()), 1.5 + 0.72 * 0.95) << "the rest of the run went in a rush";
}

TEST(TargetDebugger, TheCortexM33UnderQemuStopsAtLoopAndShowsTheFilter) {
  for (const char* tool : {"gdb-multiarch", "qemu-system-arm", "arm-none-eabi-g++"})
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (bash scripts/setup.sh installs it)";
  // The worked start: 500 calibration readings summing to 6250, then 537 for ever.
  const std::string serial = temp("m33.serial");
  std::remove(serial.c_str());
  OwnProcess qemu({"bash", VOLTMON_SOURCE_DIR "/scripts/m33-debug.sh", "--build", temp("m33-build"), "--", "--seconds",
                   "3", "--input", "counts:" VOLTMON_SOURCE_DIR "/scenarios/worked-start.counts", "--serial", serial},
                  temp("m33.out"), temp("m33.err"));
  // The command to connect comes once the build is done and the stub listens.
  const auto said = [] { return test_files::read(temp("m33.err")).find("gdb-multiarch ") != std::string::npos; };
  ASSERT_TRUE(wait_until(said, std::chrono::seconds(600))) << test_files::read(temp("m33.err"));
  const std::string err = test_files::read(temp("m33.err"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("gdb-multiarch (\\S+) -ex 'target remote (\\S+)'"))) << err;

  // The README's commands after connecting, as written.
  const Session session = readme_session("On the Cortex-M33 under QEMU", "gdb-multiarch -q");
  ASSERT_FALSE(session.commands.empty());
  test_files::put(temp("m33.gdb"), session.commands);
  OwnProcess gdb({"gdb-multiarch", "-nx", "-batch", m[1].str(), "-ex", "target remote " + m[2].str(), "-x", temp("m33.gdb")},
                 temp("m33-gdb.out"), temp("m33-gdb.err"));
  ASSERT_TRUE(gdb.wait_for(std::chrono::seconds(120))) << "gdb-multiarch did not end";
  const std::string out = test_files::read(temp("m33-gdb.out")) + test_files::read(temp("m33-gdb.err"));
  EXPECT_NE(out.find("Breakpoint 1, loop () at "), std::string::npos) << out;
  EXPECT_EQ(value(out, 1), "36.5") << "12.5 counts of calibration and the fixed 24";
  EXPECT_EQ(value(out, 2), "0");
  EXPECT_EQ(value(out, 3), "1");
  // After the first cycle: the worked start's first filtered value, 495.05.
  EXPECT_NEAR(std::stod(value(out, 4)), 495.05, 0.005) << out;

  // The firmware ran on to its end: its summary came through semihosting, its serial file too.
  ASSERT_EQ(qemu.wait_for(std::chrono::seconds(120)), 0) << test_files::read(temp("m33.err"));
  EXPECT_NE(test_files::read(temp("m33.err")).find("voltmon-m33: 19 cycles"), std::string::npos)
      << test_files::read(temp("m33.err"));
  const std::string stream = test_files::read(serial);
  EXPECT_EQ(stream.find("零点校准值: 12.50\r\n原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05"), 0u) << stream;
}

}  // namespace
