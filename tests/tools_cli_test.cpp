// voltmon-sim as a user drives it: wrong flags, the serial-stream checks as a CI step, the
// comparison with a reference picture, the animated GIF, real-time pacing and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/image.h"
#include "tools/options.h"
#include "sim/serial_watch.h"
#include "sim/subprocess.h"
#include "file_helpers.h"
#include "run_output.h"
#include "sim_process.h"

namespace {

// Names are fixed, so tests that pass the same one, such as "s.txt", share a file and overwrite
// it. The "cli-" prefix becomes part of the file name, which is why the calls to leftovers() spell
// "cli-never.gif" and not "never.gif".
std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "cli-" + name; }

constexpr auto slurp = test_files::read;
using test_files::exists;

// Temporaries of OutputFile are ".NAME.XXXXXX" beside the target.
int leftovers(const std::string& dir, const std::string& name) {
  // A directory that cannot be opened counts as holding no leftovers.
  int n = 0;
  // rfind with position 0 can match only at the start, so this is a prefix test whose bool adds 0
  // or 1. For "cli-never.gif" it counts ".cli-never.gif.Ab12Cd" but not the finished
  // "cli-never.gif".
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("." + name + ".", 0) == 0;
    closedir(d);
  }
  return n;
}

TEST(SimulatorCommandLine, WrongFlagsExitWithStatusTwoNamingTheFault) {
  const std::string bad_pbm = temp("bad.pbm");
  // The header is well formed but declares 64 x 32, so the refusal has to be about the size. The
  // temporary stream closes at the end of the statement, before any run reads the file.
  std::ofstream(bad_pbm) << "P4\n64 32\n";
  const std::string gif = temp("never.gif");
  const std::string story = temp("story.yaml");
  // A readable scenario, so that the cases using it fail on their flags and not on the file.
  std::ofstream(story) << "steps:\n  - wait-cycles: 1\n";
  struct Case {
    std::vector<std::string> args;
    // A fragment of standard error, not the whole message.
    std::string message;
  } cases[] = {
      {{"--serial", "pty", "--host", "none"}, "--host cannot be combined with --serial pty"},
      {{"--serial", "pty", "--host", "reading"}, "--host cannot be combined with --serial pty"},
      {{"--theme", "green"}, "--theme 'green'"},
      {{"--scale", "0"}, "--scale '0'"},
      {{"--scale", "2", "--gap", "2"}, "must be less than --scale"},
      {{"--realtime=fast"}, "--realtime 'fast'"},
      {{"--i2c-vcd-from", "1"}, "need --i2c-vcd"},
      {{"--i2c-vcd", temp("x.vcd"), "--i2c-vcd-from", "2", "--i2c-vcd-to", "1"}, "is before --i2c-vcd-from"},
      {{"--diff", temp("d.png")}, "--diff needs --compare"},
      {{"--expect", ""}, "--expect: empty text"},
      {{"--expect", "a", "--expect", "b"}, "--expect: given twice"},
      {{"--fail", ""}, "--fail: empty text"},
      {{"--view=yes"}, "--view: takes no value"},
      {{"--web", "example.com:80"}, "--web 'example.com:80'"},
      {{"--web"}, "--web: missing value"},
      {{"--web", "0", "--scenario", "a.yaml", "--scenario", "b.yaml"}, "--web needs a single --scenario"},
      {{"--compare", temp("missing.pbm")}, "cannot read"},
      {{"--compare", bad_pbm}, "expected a 128 x 64 picture"},
      {{"--gif", temp("no-such-dir/x.gif")}, "cannot write"},
      {{"--gif", gif, "--input", "wobble"}, "--input 'wobble'"},
      {{"--scenario", story, "--input", "const:1"}, "--input cannot be combined with --scenario"},
      {{"--scenario", story, "--seconds=3"}, "--seconds cannot be combined with --scenario"},
      {{"--scenario", story, "--serial", "pty"}, "--serial pty cannot be combined with --scenario"},
      {{"--scenario", story, "--scenario", story, "--screen", temp("x.png")}, "--screen needs a single --scenario"},
      {{"--scenario", story, "--scenario", story, "--view"}, "--view needs a single --scenario"},
      {{"--scenario", temp("no-such.yaml")}, "no-such.yaml: cannot read"},
      {{"--scenario", ""}, "--scenario: empty file name"},
      {{"-j", "2"}, "-j needs --scenario"},
      {{"--junit", temp("j.xml")}, "--junit needs --scenario"},
      {{"--scenario", story, "-j", "0"}, "-j '0': expected a whole number 1..1024"},
      {{"--scenario", story, "-jx"}, "-j 'x'"},
      {{"--gif", gif, "--csv", temp("no-such-dir/x.csv")}, "--csv " + temp("no-such-dir/x.csv") + ": cannot write"},
      {{"--gif", gif, "--json", temp("no-such-dir/x.json")}, "--json"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A refused command line prints to standard error alone: a script that reads standard output
    // gets nothing.
    const sim::ProcessResult r = sim_run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Several cases pair this writable GIF with another argument that is refused, among them a --csv
  // and a --json path in a folder that does not exist. The refusal must leave neither the GIF nor
  // its temporary behind.
  EXPECT_FALSE(exists(gif));
  EXPECT_EQ(leftovers(::testing::TempDir(), "cli-never.gif"), 0);
}

TEST(SimulatorCommandLine, HelpNamesEveryFlagWithExamples) {
  const sim::ProcessResult r = sim_run({"--help"});
  EXPECT_EQ(r.status, 0);
  // "--i2c-vcd " ends in a blank so that "--i2c-vcd-from" cannot satisfy it. The two forms of
  // --serial are looked for separately for the same reason: each needs its own entry.
  for (const char* flag : {"--seconds", "--cycles", "--input", "--realtime", "--no-panel", "--no-display-memory",
                           "--serial FILE", "--serial pty", "--host", "--expect", "--fail", "--screen", "--gif",
                           "--theme", "--scale", "--gap", "--compare", "--diff", "--view", "--i2c-vcd ",
                           "--i2c-vcd-from", "--i2c-vcd-to", "--quiet", "--help", "--scenario", "-j N", "--junit", "--json",
                           "--csv", "Examples:", "Exit status"})
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
  // usage() is called in this process and compared with what the program printed, so --help may
  // add nothing before or after that text.
  EXPECT_EQ(sim::usage(), r.out);
}

TEST(SimulatorCommandLine, OptionalRealtimeRatioAndPtyDefaults) {
  // Parses in this process, without starting the simulator. The vector has no null pointer after
  // its last element, unlike the argv of main, so parse_options must go by the count it is given.
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "voltmon-sim");
    return sim::parse_options(static_cast<int>(args.size()), args.data());
  };
  EXPECT_EQ(parse({"--realtime"}).realtime, 1.0);
  // The ratio is optional: a following flag is not taken for it, while a following number is, as
  // the next case shows.
  EXPECT_EQ(parse({"--realtime", "--view"}).realtime, 1.0);
  EXPECT_EQ(parse({"--realtime", "2.5"}).realtime, 2.5);
  EXPECT_EQ(parse({"--realtime=0.5"}).realtime, 0.5);
  EXPECT_EQ(parse({}).realtime, 0.0);
  EXPECT_EQ(parse({"--serial", "pty"}).realtime, 1.0) << "a serial port runs in real time";
  // An explicit 0 beats the default that --serial pty brings, so "not given" and "given as 0" have
  // to stay distinguishable during parsing.
  EXPECT_EQ(parse({"--serial", "pty", "--realtime", "0"}).realtime, 0.0);
  // The default picture name replaces the .pbm ending: ref.pbm gives ref.diff.png. An explicit
  // --diff replaces that name entirely.
  EXPECT_EQ(parse({"--compare", "ref.pbm"}).diff, "ref.diff.png");
  EXPECT_EQ(parse({"--compare", "ref", "--diff", "d.png"}).diff, "d.png");
  // The gap is reduced to fit when only the scale is given. An explicit gap that does not fit is
  // refused instead, as with "--scale 2 --gap 2" in the wrong-flag cases.
  EXPECT_EQ(parse({"--scale", "1"}).look.gap, 0) << "no room for a gap at scale 1";
  EXPECT_EQ(parse({"--web", "0"}).realtime, 1.0) << "a page is watched in real time";
  EXPECT_EQ(parse({"--web", "0", "--realtime", "4"}).realtime, 4.0);
  // A page is watched until Ctrl-C, unless a limit is given.
  EXPECT_EQ(sim::scenario_of(parse({"--web", "0"})).timeout_ns, board::kNever);
  // An explicit limit replaces the endless one of --web: 5 seconds become 5 * kNsPerSecond.
  // Without --web and without a limit, the run gets ten seconds.
  EXPECT_EQ(sim::scenario_of(parse({"--web", "0", "--seconds", "5"})).timeout_ns, 5 * board::kNsPerSecond);
  EXPECT_EQ(sim::scenario_of(parse({})).timeout_ns, 10 * board::kNsPerSecond);
}

TEST(SerialWatchText, FindsTextsAcrossChunkBoundariesAndTheFirstOneDecides) {
  using V = sim::SerialWatch::Verdict;
  // The chunks are one stream cut at arbitrary places. In "partial matches do not add up" the
  // stream is "abaxbab": the x breaks the match begun by "aba", and the "bab" after it must not
  // complete it.
  struct Case {
    const char* name;
    std::string expect;
    std::vector<std::string> fail;
    std::vector<std::string> chunks;
    V verdict;
  } cases[] = {
      {"in one chunk", "OK", {}, {"abc OK def"}, V::expected},
      {"split over three chunks", "1.2000V", {}, {"x 1.2", "00", "0V\r\n"}, V::expected},
      {"split one byte at a time", "电压", {}, {"\xe7", "\x94", "\xb5", "\xe5", "\x8e", "\x8b"}, V::expected},
      {"fail text first", "done", {"ERR", "halt"}, {"..halt..", "done"}, V::failed},
      {"fail earlier in the same chunk", "done", {"ERR"}, {"ERR done"}, V::failed},
      {"expect earlier in the same chunk", "done", {"ERR"}, {"done ERR"}, V::expected},
      {"fail text only begun", "done", {"ERR"}, {"do", "ne", "ER"}, V::expected},
      {"not there", "zzz", {"ERR"}, {"zz", "?z", "ER"}, V::none},
      {"partial matches do not add up", "abab", {}, {"aba", "xbab"}, V::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One watch takes all chunks of a case, so it must carry a begun match from one feed() to the
    // next. The verdict is read only at the end and must not change once made: after "..halt.."
    // has failed the run, the later "done" alters nothing.
    sim::SerialWatch watch(c.expect, c.fail);
    // Matching is on bytes, not characters: the six UTF-8 bytes of the two-character text arrive
    // singly in one case.
    for (const std::string& chunk : c.chunks) watch.feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(watch.verdict(), c.verdict);
  }
}

TEST(SimulatorCommandLine, SerialChecksStopTheRunWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    // 0 when the expected text came or no --fail text did, 1 when a --fail text came first, 3 when
    // the run ended without the expected text.
    int status;
    bool stops_early;
  } cases[] = {
      {{"--expect", "计算最终电压"}, 0, true},
      {{"--fail", "计算最终电压"}, 1, true},
      {{"--expect", "never printed"}, 3, false},
      {{"--expect", "计算最终电压", "--fail", "零点校准值"}, 1, true},  // the calibration line comes first
      {{"--fail", "never printed"}, 0, false},
      {{"--expect", "SSD1306初始化失败", "--no-display-memory"}, 0, true},
      // Both in one report line, which arrives in one piece: the text that ends first decides.
      {{"--expect", "零点校准后ADC值", "--fail", "计算最终电压"}, 0, true},
      {{"--expect", "计算最终电压", "--fail", "零点校准后ADC值"}, 1, true},
  };
  for (const Case& c : cases) {
    // Each case rewrites the same serial file, and three virtual seconds are the limit a run
    // reaches if no text stops it.
    std::vector<std::string> args = {"--seconds", "3", "--serial", temp("watch.txt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const sim::ProcessResult r = sim_run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The summary states the virtual time reached, so exactly 3.000 s means the run went to its
    // limit, and anything else that it was stopped before.
    const bool full = r.err.find("in 3.000 s of virtual time") != std::string::npos;
    EXPECT_EQ(full, !c.stops_early) << r.err;
    const std::string serial = slurp(temp("watch.txt"));
    if (c.stops_early) {
      // The limit is in bytes, and the Chinese characters of these lines take three bytes each in
      // UTF-8.
      EXPECT_LT(serial.size(), 400u) << "stopped at the first line that matched";
    }
  }
}

TEST(SimulatorCommandLine, CompareWithAReferencePicture) {
  const std::string ref = temp("ref.pbm");
  // The reference comes from the simulator itself. The later runs use the same three cycles, so an
  // unchanged picture must match pixel for pixel.
  ASSERT_EQ(sim_run({"--cycles", "3", "--serial", temp("s.txt"), "--quiet", "--screen", ref}).status, 0);
  // A difference picture from an earlier run of this test would make the check for its absence
  // fail.
  std::remove(sim::default_diff_path(ref).c_str());

  const sim::ProcessResult same = sim_run({"--cycles", "3", "--serial", temp("s.txt"), "--compare", ref});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_FALSE(exists(sim::default_diff_path(ref)));

  sim::PanelImage changed = sim::read_pbm(ref);
  // Inverting each pixel, whatever its state, makes exactly two differ, the number the message
  // must report.
  changed.set(5, 5, !changed.lit(5, 5));
  changed.set(100, 60, !changed.lit(100, 60));
  const std::string other = temp("other.pbm");
  // The stream is a temporary that is flushed and closed at the end of this statement, before the
  // next run opens the file.
  std::ofstream(other, std::ios::binary) << sim::encode_pbm(changed);
  const sim::ProcessResult differs = sim_run({"--cycles", "3", "--serial", temp("s.txt"), "--compare", other});
  EXPECT_EQ(differs.status, 1);
  EXPECT_NE(differs.err.find("2 pixels differ"), std::string::npos) << differs.err;
  // No --diff was given, so the picture lands beside the reference under the default name.
  const std::string picture = slurp(temp("other.diff.png"));
  EXPECT_EQ(picture.substr(0, 4), "\x89PNG");

  const std::string named = temp("named-diff.png");
  EXPECT_EQ(sim_run({"--cycles", "3", "--serial", temp("s.txt"), "--compare", other, "--diff", named}).status, 1);
  EXPECT_TRUE(exists(named));
}

TEST(SimulatorCommandLine, GifAndPngFollowTheLookFlags) {
  const std::string gif = temp("run.gif"), png = temp("run.png");
  const sim::ProcessResult r = sim_run({"--cycles", "4", "--serial", temp("s.txt"), "--quiet", "--gif", gif,
                                        "--screen", png, "--scale", "2", "--theme", "blue"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string g = slurp(gif);
  // 13 bytes are the GIF signature (6) and the logical screen descriptor (7), so the indexing
  // below stays in range.
  ASSERT_GT(g.size(), 13u);
  EXPECT_EQ(g.substr(0, 6), "GIF89a");
  // GIF stores the width low byte first: 128 * 2 + 8 = 264 is 0x08, 0x01. The casts keep bytes
  // above 0x7F from turning negative where char is signed.
  EXPECT_EQ(static_cast<uint8_t>(g[6]) | static_cast<uint8_t>(g[7]) << 8, 128 * 2 + 8) << "width at scale 2";
  EXPECT_EQ(g.back(), '\x3B') << "trailer: the file is complete";
  const std::string p = slurp(png);
  // A PNG starts with an 8-byte signature, then the length and type of the IHDR chunk, 4 bytes
  // each. The width is therefore at offset 16 and the height at 20, both high byte first, ending
  // at byte 24.
  ASSERT_GT(p.size(), 24u);
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 | static_cast<uint8_t>(p[at + 1]) << 16 |
           static_cast<uint8_t>(p[at + 2]) << 8 | static_cast<uint8_t>(p[at + 3]);
  };
  EXPECT_EQ(be32(16), 128u * 2 + 8);
  EXPECT_EQ(be32(20), 64u * 2 + 8);
}

// A lower bound only: the pacing promises no more than this speed, and a busy machine can only
// make a run slower.
TEST(SimulatorCommandLine, RealtimeRunsNoFasterThanTheWallClock) {
  struct Case {
    std::vector<std::string> args;
    // 0.6 virtual seconds divided by the ratio: 0.6 s at 1, and 0.6 / 4 = 0.15 s at 4.
    double at_least_s;
  } cases[] = {{{"--realtime"}, 0.6}, {{"--realtime", "4"}, 0.15}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--seconds", "0.6", "--serial", temp("s.txt"), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_run(args).status, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time includes starting and ending the process, which can only lengthen it. The 0.02 s
    // allow for small timing differences.
    EXPECT_GE(took, c.at_least_s - 0.02) << c.args.back();
  }
}

TEST(SimulatorCommandLine, CtrlCEndsTheRunWithItsOutputsWhole) {
  const std::string gif = temp("interrupted.gif"), serial = temp("interrupted.txt");
  std::remove(gif.c_str());
  // Paced at ten times real time, the run is far from its end when Ctrl-C comes. Its report
  // rows go to a terminal, which shows each as it comes: the first one follows the calibration
  // line, so that line is in the serial output's buffer when Ctrl-C comes.
  run_output::Terminal rows;
  ASSERT_TRUE(rows.ok());
  // 60 virtual seconds at ten times real time take about 6 s. The process is declared after the
  // terminal and so is destroyed before it.
  sim::Process run({VOLTMON_SIM_PATH, "--realtime", "10", "--seconds", "60", "--gif", gif, "--serial", serial,
                    "--csv", rows.path()},
                   temp("int.out"), temp("int.err"));
  const bool under_way = rows.wait_for(",1\n");  // a row of the first power-up
  // Without a row the run is killed rather than interrupted, so that it has ended before the
  // assertion below leaves the test.
  run.signal(under_way ? SIGINT : SIGKILL);
  ASSERT_TRUE(under_way) << "no report row from the run: " << rows.received();
  // 128 + SIGINT (2), the status a shell gives for a command ended by Ctrl-C.
  EXPECT_EQ(run.wait(), 130);
  const std::string err = slurp(temp("int.err"));
  EXPECT_NE(err.find("interrupted at"), std::string::npos) << err;
  EXPECT_NE(err.find("cycles in"), std::string::npos) << "the summary as after any run";
  const std::string g = slurp(gif);
  ASSERT_FALSE(g.empty());
  // The GIF trailer byte: an interrupted animation is still finished properly, not cut off in the
  // middle of a frame.
  EXPECT_EQ(g.back(), '\x3B');
  // This line was only buffered when the signal came, so finding it shows that the buffer was
  // written out on the way down.
  EXPECT_NE(slurp(serial).find("零点校准值"), std::string::npos);
  EXPECT_EQ(leftovers(::testing::TempDir(), "cli-interrupted.gif"), 0);
}

}  // namespace
