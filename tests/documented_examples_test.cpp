// Every example that voltmon-sim --help, its manual page and the README's simulator section
// show is run here, as a user would type it (in a scratch folder with the project's scenarios/
// beside it), and does what its text says. An example without a check here fails the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/subprocess.h"
#include "tools/options.h"

namespace {

const std::string kSource = VOLTMON_SOURCE_DIR;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string bin_dir() {
  const std::string sim = VOLTMON_SIM_PATH;
  return sim.substr(0, sim.rfind('/'));
}

// A fresh folder for one example, with the project's scenarios beside it.
std::string scratch(const std::string& name) {
  // Tests run side by side: each has folders of its own.
  const std::string dir = std::string(::testing::TempDir()) + "example-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
  sim::run_process({"rm", "-rf", dir});
  mkdir(dir.c_str(), 0755);
  symlink((kSource + "/scenarios").c_str(), (dir + "/scenarios").c_str());
  return dir;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

struct Ran {
  int status;
  std::string out, err, dir;
};

// Runs a command line through the shell, with this build's voltmon-sim first on PATH.
Ran shell(const std::string& command, const std::string& name) {
  const std::string dir = scratch(name);
  const sim::ProcessResult r =
      sim::run_process({"bash", "-c", "PATH='" + bin_dir() + "':\"$PATH\"; " + command}, dir);
  return {r.status, r.out, r.err, dir};
}

// The shell line that runs a long-lived example in `dir` as the shell's own process (so that a
// signal reaches it), with this build's voltmon-sim first on PATH.
std::string exec_in(const std::string& dir, const std::string& command) {
  return "cd '" + dir + "' && PATH='" + bin_dir() + "':\"$PATH\" exec " + command;
}

// Starts an interactive example, lets it run, and ends it with Ctrl-C.
Ran interactive(const std::string& command, const std::string& name,
                const std::function<void(const std::string& dir)>& meanwhile) {
  const std::string dir = scratch(name);
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  sim::Process p({"bash", "-c", exec_in(dir, command)}, out, err);
  meanwhile(dir);
  p.signal(SIGINT);
  const int status = p.wait();
  return {status, slurp(out), slurp(err), dir};
}

// Runs an example on a pseudo-terminal of 100 x 40 until the terminal shows `wait_for`, then
// ends it with Ctrl-C; what the terminal received (standard output and error).
Ran on_terminal(const std::string& command, const std::string& name, const std::string& wait_for) {
  const std::string dir = scratch(name);
  const sim::TerminalRun run =
      sim::run_on_terminal({"/bin/bash", "-c", exec_in(dir, command)}, 100, 40, wait_for, SIGINT);
  return {run.status, run.output, "", dir};
}

using Check = std::function<void(const std::string& command)>;

void check_sine_with_screen(const std::string& command) {
  const Ran r = shell(command, "sine");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string serial = slurp(r.dir + "/serial.txt");
  EXPECT_EQ(serial.rfind("零点校准值: ", 0), 0u) << "the calibration line first";
  EXPECT_NEAR(static_cast<double>(count(serial, "计算最终电压: ")), (5 - 1.55) / 0.075, 2);
  EXPECT_EQ(slurp(r.dir + "/screen.png").substr(0, 4), "\x89PNG");
  EXPECT_NE(r.err.find("in 5.000 s of virtual time"), std::string::npos) << r.err;
}

void check_cycles_with_reports(const std::string& command) {
  const Ran r = shell(command, "reports");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--quiet";
  const nlohmann::json run = nlohmann::json::parse(slurp(r.dir + "/run.json"))["runs"][0];
  EXPECT_EQ(run["cycles"], 500) << "--cycles alone is not cut by the default 10 s";
  EXPECT_GT(run["virtual_seconds"].get<double>(), 38.0);
  EXPECT_EQ(run["report_lines"], 500);
  EXPECT_EQ(run["ended_by"], "cycle-limit");
  const std::string csv = slurp(r.dir + "/lines.csv");
  EXPECT_EQ(csv.rfind("seconds,raw,calibrated,filtered,volts,power_up\n", 0), 0u);
  EXPECT_EQ(count(csv, "\n"), 501u);
}

void check_expect_zero(const std::string& command) {
  const Ran r = shell(command, "expect");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("--expect '零点校准值: 0.00' seen at 0\\.5[0-9]{2} s"))) << r.err;
}

void check_grounded_scenario(const std::string& command) {
  const Ran r = shell(command, "grounded");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("scenarios/grounded-then-1v2.yaml: passed"), std::string::npos) << r.err;
  const std::string serial = slurp(r.dir + "/serial.txt");
  EXPECT_NE(serial.find("零点校准值: 0.00\r\n"), std::string::npos);
  EXPECT_NE(serial.find("计算最终电压: 1.16"), std::string::npos);
  EXPECT_EQ(slurp(r.dir + "/grounded-then-1v2.png").substr(0, 4), "\x89PNG") << "its screenshot";
}

void check_two_scenarios_junit(const std::string& command) {
  const Ran r = shell(command, "junit");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string xml = slurp(r.dir + "/results.xml");
  EXPECT_NE(xml.find("<testsuite name=\"voltmon-sim scenarios\" tests=\"2\" failures=\"0\" errors=\"0\""),
            std::string::npos)
      << xml;
  EXPECT_LT(xml.find("scenarios/late-host.yaml"), xml.find("scenarios/worked-start.yaml"));
}

void check_gif(const std::string& command) {
  const Ran r = shell(command, "gif");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string gif = slurp(r.dir + "/run.gif");
  ASSERT_GT(gif.size(), 13u);
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");
  EXPECT_EQ(static_cast<uint8_t>(gif[6]) | static_cast<uint8_t>(gif[7]) << 8, 132 * 3) << "scale 3";
  EXPECT_EQ(gif.back(), ';');
}

void check_vcd(const std::string& command) {
  const Ran r = shell(command, "vcd");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string vcd = slurp(r.dir + "/bus.vcd");
  ASSERT_NE(vcd.find("$enddefinitions"), std::string::npos);
  std::smatch scale, m;
  ASSERT_TRUE(std::regex_search(vcd, scale, std::regex("\\$timescale ([0-9]+) ns \\$end")));
  const std::string body = vcd.substr(vcd.find("$enddefinitions"));
  ASSERT_TRUE(std::regex_search(body, m, std::regex("\n#([0-9]+)\n")));
  EXPECT_EQ(std::stoull(m[1]) * std::stoull(scale[1]), 1500000000ull) << "the capture starts at 1.5 s";
}

void check_view(const std::string& command) {
  // The view draws on a terminal; a few waveform frames in, Ctrl-C.
  const Ran r = on_terminal(command, "view", "frame 8");
  EXPECT_EQ(r.status, 130) << r.out;
  // Braille cells (U+2801..U+28FF) with lit dots of the panel.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\xe2(\xa0[\x81-\xbf]|[\xa1-\xa3][\x80-\xbf])")))
      << "no lit braille cell of the panel";
  EXPECT_NE(r.out.find("零点校准值"), std::string::npos) << "the serial lines beneath";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("interrupted at ([0-9.]+) s of virtual time"))) << r.out;
  EXPECT_LT(std::stod(m[1]), 5.0) << "in real time, not as fast as the host can";
}

// What a terminal client reads until the end of the first report line, or until `limit`.
std::string read_to_first_report_line(int fd, std::chrono::seconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.find("V\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p = {fd, POLLIN, 0};
    char buffer[512];
    if (poll(&p, 1, 50) > 0) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  return got;
}

void check_pty(const std::string& command) {
  std::string got;
  const Ran r = interactive(command, "pty", [&](const std::string& dir) {
    // The path is printed on standard error; a terminal program opens it and reads.
    std::string path;
    for (int i = 0; i < 200 && path.empty(); ++i) {
      std::smatch m;
      const std::string err = slurp(dir + "/stderr");
      if (std::regex_search(err, m, std::regex("serial port on (/dev/pts/[0-9]+)"))) path = m[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(path.empty());
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    got = read_to_first_report_line(fd, std::chrono::seconds(4));
    close(fd);
  });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(got.find("计算最终电压: "), std::string::npos) << "a report line through the terminal: " << got;
}

void check_web(const std::string& command) {
  int page = 0, without_token = 0;
  const Ran r = interactive(command, "web", [&](const std::string& dir) {
    // The page's address, with its token, is printed on standard error; a browser opens it.
    std::smatch m;
    std::string err;  // what m points into
    for (int i = 0; i < 500; ++i) {
      err = slurp(dir + "/stderr");
      if (std::regex_search(err, m, std::regex(R"(web view on http://127\.0\.0\.1:(\d+)(/\?t=[0-9a-f]+)\n)"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(m.empty()) << slurp(dir + "/stderr");
    httplib::Client browser("127.0.0.1", std::stoi(m[1]));
    if (auto res = browser.Get(m[2].str().c_str())) page = res->status;
    if (auto res = browser.Get("/")) without_token = res->status;
  });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(page, 200);
  EXPECT_EQ(without_token, 403);
}

void check_worked_counts(const std::string& command) {
  const Ran r = shell(command, "counts");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string serial = slurp(r.dir + "/out.txt");
  EXPECT_EQ(serial.rfind("零点校准值: 12.50\r\n", 0), 0u);
  EXPECT_EQ(count(serial, "计算最终电压: "), 21u);
  const std::string last = "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 500.00  计算最终电压: 1.6688V\r\n";
  EXPECT_EQ(serial.substr(serial.size() - last.size()), last) << "the 21st line has settled";
  EXPECT_EQ(slurp(r.dir + "/out.pbm").rfind("P4\n128 64\n", 0), 0u);
}

void check_host_stops_reading(const std::string& command) {
  const Ran r = shell(command, "stops");
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("(\\d+) cycles in 10.000 s"))) << r.err;
  const long cycles = std::stol(m[1]);
  const size_t lines = count(r.out, "计算最终电压: ");
  EXPECT_GT(cycles, 120) << "without a panel a cycle is little more than its 50 ms pause";
  EXPECT_GT(lines, 20u);
  EXPECT_LT(lines, 40u) << "nothing arrives after second 3";
}

void check_pty_link_waiting(const std::string& command) {
  std::string got;
  const Ran r = interactive(command, "pty-link", [&](const std::string& dir) {
    // The by-id name beside the run; the device waits for the client, so the calibration
    // line comes first, however late the client opens.
    const std::string link = dir + "/usb-Generic_RP2350_E6614C311B7A2D35-if00";
    int fd = -1;
    for (int i = 0; i < 300 && fd < 0; ++i) {
      fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "no terminal behind " << link;
    got = read_to_first_report_line(fd, std::chrono::seconds(6));
    close(fd);
  });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(got.rfind("零点校准值: ", 0), 0u) << "the calibration line first: " << got;
  EXPECT_NE(got.find("计算最终电压: "), std::string::npos) << got;
}

// Each documented command, by its exact text, and what it must do.
const std::map<std::string, Check>& checks() {
  static const std::map<std::string, Check> table = {
      {"voltmon-sim --seconds 5 --input sine:1.65,1.2,0.5 --screen screen.png > serial.txt", check_sine_with_screen},
      {"voltmon-sim --cycles 500 --csv lines.csv --json run.json --quiet > /dev/null", check_cycles_with_reports},
      {"voltmon-sim --input const:0 --expect '零点校准值: 0.00' --seconds 5 >/dev/null", check_expect_zero},
      {"voltmon-sim --scenario scenarios/grounded-then-1v2.yaml --serial serial.txt", check_grounded_scenario},
      {"voltmon-sim --scenario scenarios/late-host.yaml --scenario scenarios/worked-start.yaml --junit results.xml",
       check_two_scenarios_junit},
      {"voltmon-sim --seconds 20 --gif run.gif --theme yellow-blue --scale 3 --quiet > /dev/null", check_gif},
      {"voltmon-sim --seconds 20 --gif run.gif --scale 3 --quiet > /dev/null", check_gif},
      {"voltmon-sim --cycles 5 --i2c-vcd bus.vcd --i2c-vcd-from 1.5 --quiet >/dev/null", check_vcd},
      {"voltmon-sim --input counts:scenarios/worked-start.counts --cycles 21 --serial out.txt --screen out.pbm",
       check_worked_counts},
      {"voltmon-sim --host stops-reading-at:3 --no-panel", check_host_stops_reading},
      {"voltmon-sim --view --realtime --input demo", check_view},
      {"voltmon-sim --view --realtime", check_view},
      {"voltmon-sim --serial pty --seconds 600", check_pty},
      {"voltmon-sim --serial pty --wait-for-host --power-cycle-at 20 --seconds 60", check_pty_link_waiting},
      {"voltmon-sim --web 0 --input const:0", check_web},
  };
  return table;
}

// "voltmon-sim ... # comment" -> the command alone.
std::string command_of(std::string line) {
  const size_t hash = line.find("  #");
  if (hash != std::string::npos) line.resize(hash);
  while (!line.empty() && (line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return line;
}

void run_every(const std::vector<std::string>& commands) {
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const auto check = checks().find(command);
    if (check == checks().end()) {
      ADD_FAILURE() << "an example without a check";
      continue;
    }
    check->second(command);
  }
}

TEST(HelpExamples, EveryExampleRunsAndDoesWhatItSays) {
  const std::string help = sim::usage();
  std::vector<std::string> commands;
  std::istringstream lines(help.substr(help.find("\nExamples:\n")));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  voltmon-sim ", 0) == 0) commands.push_back(command_of(line));
  EXPECT_GE(commands.size(), 9u);
  run_every(commands);
}

// Columns a line takes on a terminal: the device's Chinese labels take two each.
size_t columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += length == 3 && c >= 0xE3 && c <= 0xE9 ? 2 : 1;  // U+3000..U+9FFF: CJK, full width
    i += length;
  }
  return n;
}

TEST(HelpText, EndsWithANewlineAndFitsEightyColumnsLeavingTheRestToTheManualPage) {
  const std::string help = sim::usage();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.back(), '\n');
  EXPECT_NE(help[help.size() - 2], '\n');
  std::istringstream lines(help);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(columns(line), 80u) << line;
  EXPECT_LE(count, 100u) << "a screenful or two";
  EXPECT_NE(help.find("man voltmon-sim"), std::string::npos) << "where the full reference is";
  EXPECT_EQ(columns("--expect '零点校准值: 0.00'"), 27u) << "the five labels' characters count double";
}

// The README's simulator section: its commands, and its scenario is the one in scenarios/.
std::string readme_simulator_section() {
  const std::string readme = slurp(kSource + "/README.md");
  const size_t from = readme.find("\n## The simulator\n");
  const size_t to = readme.find("\n## ", from + 1);
  return readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(ReadmeExamples, EveryCommandOfTheSimulatorSectionRunsAndDoesWhatItSays) {
  const std::string section = readme_simulator_section();
  std::vector<std::string> commands;
  std::istringstream lines(section);
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) {
      in_code = !in_code;
      continue;
    }
    if (in_code && line.rfind("voltmon-sim ", 0) == 0) commands.push_back(command_of(line));
  }
  run_every(commands);
}

// The manual page's examples (its literal blocks under EXAMPLES, a line ending in a backslash
// going on on the next), as a user would type them from the page.
TEST(ManualExamples, EveryExampleOfTheSimulatorsPageRunsAndDoesWhatItSays) {
  const std::string page = slurp(kSource + "/doc/voltmon-sim.1.scd");
  const size_t from = page.find("\n# EXAMPLES\n");
  ASSERT_NE(from, std::string::npos);
  std::istringstream lines(page.substr(from, page.find("\n# ", from + 1) - from));
  std::vector<std::string> commands;
  std::string command;
  bool in_code = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) {
      in_code = !in_code;
      continue;
    }
    if (!in_code) continue;
    // scdoc writes a backslash as two.
    const bool goes_on = line.size() >= 2 && line.compare(line.size() - 2, 2, "\\\\") == 0;
    if (goes_on) line.resize(line.size() - 2);
    command += command.empty() ? line : line.substr(line.find_first_not_of(' '));
    if (goes_on) continue;
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (command.rfind("voltmon-sim ", 0) == 0) commands.push_back(command_of(command));
    command.clear();
  }
  EXPECT_GE(commands.size(), 5u);
  run_every(commands);
}

TEST(ReadmeExamples, TheScenarioShownIsTheOneThatRuns) {
  const std::string section = readme_simulator_section();
  const std::string start = "```yaml\n";
  const size_t from = section.find(start);
  ASSERT_NE(from, std::string::npos);
  const size_t to = section.find("```", from + start.size());
  const std::string shown = section.substr(from + start.size(), to - from - start.size());
  EXPECT_EQ(shown, slurp(kSource + "/scenarios/grounded-then-1v2.yaml"));
}

}  // namespace
