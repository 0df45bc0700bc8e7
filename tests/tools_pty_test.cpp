// The USB serial port as a pseudo-terminal, read by a real serial client (pyserial): the
// client gets the device's bytes unchanged, CR LF intact; the host is present only while the
// client holds the port open, so bytes sent before it opens are lost, and bytes left unread
// when it closes do not reach the next client.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/subprocess.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "pty-" + name; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Client A (pyserial) opens at once and reads until the first report line has arrived, then
// holds the port without reading until second 2.4 and closes it. Client B opens at second 2.9
// and reads until second 4.0 with plain reads, as cat would: unlike pyserial it does not
// flush the terminal's input when it opens. Seconds count from t0, the simulator's start.
const char kClients[] = R"(
import serial, sys, time
path, t0, out_a, out_b = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
def until(t):
    time.sleep(max(0.0, t0 + t - time.time()))
a = serial.Serial(path, 115200, timeout=0.05)
got = b''
while b'V\r\n' not in got and time.time() < t0 + 3.0:
    got += a.read(4096)
until(2.4)
a.close()
open(out_a, 'wb').write(got)
until(2.9)
import os, select
b = os.open(path, os.O_RDONLY | os.O_NOCTTY)
got = b''
while time.time() < t0 + 4.0:
    if select.select([b], [], [], 0.05)[0]:
        got += os.read(b, 4096)
os.close(b)
open(out_b, 'wb').write(got)
)";

TEST(SerialPty, ClientsGetTheDeviceBytesOnlyWhileTheyHoldThePort) {
  const std::vector<std::string> common = {"--seconds", "4.5", "--input", "ramp:0,3.3,5"};
  std::vector<std::string> reference = {VOLTMON_SIM_PATH, "--serial", temp("reference.txt"), "--quiet"};
  reference.insert(reference.end(), common.begin(), common.end());
  ASSERT_EQ(sim::run_process(reference).status, 0);
  const std::string all = slurp(temp("reference.txt"));
  ASSERT_GT(all.size(), 1000u);

  std::vector<std::string> args = {VOLTMON_SIM_PATH, "--serial", "pty"};
  args.insert(args.end(), common.begin(), common.end());
  const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  sim::Process device(args, temp("device.out"), temp("device.err"));
  // The terminal's path comes first on standard error.
  std::string path;
  for (int i = 0; i < 200 && path.empty(); ++i) {
    const std::string err = slurp(temp("device.err"));
    const size_t at = err.find("serial port on ");
    const size_t end = err.find('\n', at);
    if (at != std::string::npos && end != std::string::npos) path = err.substr(at + 15, end - at - 15);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(path.empty()) << slurp(temp("device.err"));
  const sim::ProcessResult clients = sim::run_process(
      {"/usr/bin/python3", "-c", kClients, path, std::to_string(t0), temp("a.bin"), temp("b.bin")});
  ASSERT_EQ(clients.status, 0) << clients.err;
  EXPECT_EQ(device.wait(), 0) << slurp(temp("device.err"));
  EXPECT_EQ(slurp(temp("device.out")), "") << "nothing goes to standard output";

  // A held the port from power-up: the stream from its first byte, unchanged.
  const std::string a = slurp(temp("a.bin"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, all.substr(0, a.size()));
  EXPECT_EQ(a.compare(0, 15, "零点校准值"), 0) << "the calibration line first";
  EXPECT_NE(a.find("V\r\n"), std::string::npos);

  // B opened late: no calibration line, nothing of what A left unread, and from then on every
  // byte in order.
  const std::string b = slurp(temp("b.bin"));
  ASSERT_GT(b.size(), 500u);
  const size_t at = all.find(b);
  ASSERT_NE(at, std::string::npos) << "B's bytes are one stretch of the device's stream";
  EXPECT_EQ(b.find("零点校准值"), std::string::npos);
  // Report lines come every 75 ms from second 1.552 on; B's first byte belongs to a line sent
  // after A closed (second 2.4) and close to B's opening (second 2.9).
  size_t lines_before = 0;
  for (size_t i = all.find("\r\n") + 2; i < at; i = all.find("\r\n", i) + 2) ++lines_before;
  const double sent_s = 1.552 + 0.075 * static_cast<double>(lines_before);
  EXPECT_GT(sent_s, 2.6) << "stale bytes from A's session reached B";
  EXPECT_LT(sent_s, 3.2) << "B lost bytes after it opened";
  for (size_t i = b.find('\n'); i != std::string::npos; i = b.find('\n', i + 1)) ASSERT_EQ(b[i - 1], '\r');
}

}  // namespace

namespace {

// Waits until the simulator has said where its terminal is; returns standard error so far.
std::string wait_for_port(const std::string& err_path) {
  for (int i = 0; i < 500; ++i) {
    const std::string err = slurp(err_path);
    if (err.find("serial port link ") != std::string::npos) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return slurp(err_path);
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The client opens the link late (the simulator waits for it), reads until the device goes
// off the bus (a hang-up), then opens the link again once it points at the new terminal and
// reads until the run ends.
const char kReconnectingClient[] = R"(
import os, sys, time, select
link, out1, out2 = sys.argv[1], sys.argv[2], sys.argv[3]
def session(deadline):
    while True:
        try:
            fd = os.open(link, os.O_RDONLY | os.O_NOCTTY)
            break
        except OSError:
            if time.time() > deadline: sys.exit('no terminal behind ' + link)
            time.sleep(0.02)
    got = b''
    while time.time() < deadline:
        if not select.select([fd], [], [], 0.05)[0]: continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break  # hang-up
        if not chunk: break
        got += chunk
    os.close(fd)
    return got
time.sleep(0.7)
open(out1, 'wb').write(session(time.time() + 20))
open(out2, 'wb').write(session(time.time() + 20))
)";

TEST(SerialPty, ThePortHangsUpWhileThePowerIsOffAndComesBackBehindTheLink) {
  const std::string link = temp("reconnect-link");
  std::vector<std::string> args = {VOLTMON_SIM_PATH, "--serial",    "pty",   "--pty-link",       link,
                                   "--wait-for-host", "--seconds", "4.5",   "--input",          "const:1.0",
                                   "--power-cycle-at", "2.0",      "--realtime", "2"};
  sim::Process device(args, temp("reconnect.out"), temp("reconnect.err"));
  const std::string err = wait_for_port(temp("reconnect.err"));
  ASSERT_NE(err.find("serial port link " + link), std::string::npos) << err;
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << "the link points at the terminal";
  EXPECT_EQ(std::string(target).compare(0, 9, "/dev/pts/"), 0) << target;

  const sim::ProcessResult client = sim::run_process(
      {"/usr/bin/python3", "-c", kReconnectingClient, link, temp("session1.bin"), temp("session2.bin")});
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(device.wait(), 0) << slurp(temp("reconnect.err"));
  // Each session begins with the calibration line: the late client lost nothing.
  const std::string one = slurp(temp("session1.bin")), two = slurp(temp("session2.bin"));
  EXPECT_EQ(one.compare(0, 15, "零点校准值"), 0) << one.substr(0, 80);
  EXPECT_EQ(two.compare(0, 15, "零点校准值"), 0) << two.substr(0, 80);
  EXPECT_NE(one.find("V\r\n"), std::string::npos);
  EXPECT_NE(two.find("V\r\n"), std::string::npos);
  EXPECT_NE(slurp(temp("reconnect.err")).find("serial port back on /dev/pts/"), std::string::npos);
  EXPECT_FALSE(exists(link)) << "the link is removed at the end";
}

// pyserial as an upload tool uses it: open, set 1200 baud, close.
const char kTouchClient[] = R"(
import serial, sys, time
s = serial.Serial(sys.argv[1], 115200, timeout=0.1)
got = b''
deadline = time.time() + 10
while b'V\r\n' not in got and time.time() < deadline:
    got += s.read(4096)
s.baudrate = 1200
s.close()
)";

TEST(SerialPty, TwelveHundredBaudAndCloseRestartsTheBoardIntoItsBootLoader) {
  const std::string link = temp("touch-link");
  sim::Process device({VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", link, "--seconds", "60"}, temp("touch.out"),
                      temp("touch.err"));
  wait_for_port(temp("touch.err"));
  const sim::ProcessResult client = sim::run_process({"/usr/bin/python3", "-c", kTouchClient, link});
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(device.wait(), 4) << slurp(temp("touch.err"));
  const std::string err = slurp(temp("touch.err"));
  EXPECT_NE(err.find("the board restarted into its USB boot loader at "), std::string::npos) << err;
  EXPECT_FALSE(exists(link));
}

TEST(SerialPty, ALinkPathThatIsNotALinkIsLeftAlone) {
  const std::string path = temp("not-a-link");
  { std::ofstream(path) << "keep me"; }
  const sim::ProcessResult r =
      sim::run_process({VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", path, "--seconds", "0.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path), "keep me");
  for (const char* flag : {"--pty-link", "--wait-for-host"}) {
    std::vector<std::string> args = {VOLTMON_SIM_PATH, flag};
    if (std::string(flag) == "--pty-link") args.push_back(path);
    const sim::ProcessResult without = sim::run_process(args);
    EXPECT_EQ(without.status, 2) << flag;
    EXPECT_NE(without.err.find("needs --serial pty"), std::string::npos) << without.err;
  }
}

}  // namespace
