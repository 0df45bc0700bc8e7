// The USB serial port as a pseudo-terminal. First the host side on its own, driven as the USB
// service drives it with real clients on the terminal: what a client does between two looks
// (a touch of a fraction of a millisecond, a close as the next client opens) is seen as it
// happened, and the link is made only where it takes nothing from anyone. Then voltmon-sim
// itself read by real serial clients (pyserial, and plain reads as cat does).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "file_helpers.h"
#include "sim/error.h"
#include "sim/pty_host.h"
#include "sim/subprocess.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "pty-" + name; }

// A link path of a run's own: whatever an earlier, killed run of the test left there is gone.
std::string fresh_link(const std::string& name) {
  const std::string at = temp(name);
  unlink(at.c_str());
  return at;
}

bool present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string target_of(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A file's content through any links; "" for anything else (a folder, nothing).
std::string content(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? test_files::read(path) : std::string();
}

// A client on the terminal, as a serial program opens it.
int open_client(const std::string& path) { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }

void set_baud(int fd, speed_t speed) {
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// What a client can read now, without waiting.
std::string read_now(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, static_cast<size_t>(n));
  return got;
}

void offer(sim::PtyHost& host, const std::string& text) {
  ASSERT_EQ(host.receive(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0), text.size());
}

// The line settings as the device learns them.
struct LineStates {
  std::vector<std::pair<uint32_t, bool>> told;
  void listen(sim::PtyHost& host) {
    host.on_line_state([this](uint32_t baud, bool dtr) { told.emplace_back(baud, dtr); });
  }
};

using States = std::vector<std::pair<uint32_t, bool>>;

TEST(PtyHost, WhatAClientDoesBetweenTwoServicesIsToldAsItHappened) {
  sim::PtyHost host;
  LineStates device;
  device.listen(host);
  EXPECT_FALSE(host.port_open(0));

  // An upload tool's touch, over long before the next service: open, 1200 baud, close.
  int fd = open_client(host.path());
  ASSERT_GE(fd, 0);
  set_baud(fd, B1200);
  close(fd);
  EXPECT_FALSE(host.port_open(0));
  EXPECT_EQ(device.told, (States{{1200, true}, {1200, false}}));

  // A terminal program that holds the port and changes its rate, then closes.
  device.told.clear();
  fd = open_client(host.path());
  set_baud(fd, B9600);
  EXPECT_TRUE(host.port_open(0));
  set_baud(fd, B115200);
  EXPECT_TRUE(host.port_open(0));
  EXPECT_TRUE(host.port_open(0));  // nothing new: nothing told
  close(fd);
  EXPECT_FALSE(host.port_open(0));
  EXPECT_EQ(device.told, (States{{9600, true}, {115200, true}, {115200, false}}));

  // A client that clears EXTPROC (settings built from nothing) is still heard afterwards.
  device.told.clear();
  fd = open_client(host.path());
  termios bare = {};
  cfsetospeed(&bare, B9600);
  cfsetispeed(&bare, B9600);
  bare.c_cflag |= CS8 | CREAD | CLOCAL;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &bare), 0);
  EXPECT_TRUE(host.port_open(0));
  set_baud(fd, B1200);
  close(fd);
  EXPECT_FALSE(host.port_open(0));
  EXPECT_EQ(device.told, (States{{9600, true}, {1200, false}}));
}

TEST(PtyHost, WhatAClientLeftUnreadNeverReachesTheNextOneEvenIfItOpensAtOnce) {
  sim::PtyHost host;
  const int a = open_client(host.path());
  ASSERT_TRUE(host.port_open(0));
  offer(host, "read by A\r\n");
  EXPECT_EQ(read_now(a), "read by A\r\n");
  offer(host, "left unread by A\r\n");
  // A closes and B opens (reading as cat does, without flushing) before the next service.
  close(a);
  const int b = open_client(host.path());
  EXPECT_FALSE(host.port_open(0)) << "the first session ended: the device drops what it held";
  EXPECT_EQ(read_now(b), "");
  EXPECT_TRUE(host.port_open(0)) << "B's session begins";
  offer(host, "for B\r\n");
  EXPECT_EQ(read_now(b), "for B\r\n");

  // A second program that opens and closes the terminal while B holds it (stty, say) ends
  // nothing: B keeps its queue and the device is told nothing.
  LineStates device;
  device.listen(host);
  offer(host, "queued for B\r\n");
  close(open_client(host.path()));
  EXPECT_TRUE(host.port_open(0));
  EXPECT_TRUE(device.told.empty());
  EXPECT_EQ(read_now(b), "queued for B\r\n");
  close(b);
}

TEST(PtyHost, ALinkIsMadeOnlyWhereItTakesNothingFromAnyone) {
  const std::string document = temp("document.txt");
  test_files::put(document, "the user's own");
  const std::string folder = temp("a-folder");
  mkdir(folder.c_str(), 0755);
  const struct {
    const char* name;
    std::function<void(const std::string&)> place;  // what is at the link's path before the run
    bool made;
    const char* refusal;
  } cases[] = {
      {"nothing there", [](const std::string&) {}, true, ""},
      {"a dangling link (a killed run's)", [](const std::string& at) { symlink("/dev/pts/no-such", at.c_str()); },
       true, ""},
      {"a file", [](const std::string& at) { test_files::put(at, "keep me"); }, false, "not a symbolic link"},
      {"a link to the user's document", [&](const std::string& at) { symlink(document.c_str(), at.c_str()); }, false,
       "a link to '" },
      {"a link to a folder", [&](const std::string& at) { symlink(folder.c_str(), at.c_str()); }, false,
       "which is there"},
      {"a link in a loop", [](const std::string& at) { symlink(at.c_str(), at.c_str()); }, false,
       "cannot be followed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = temp("link-case-" + std::to_string(i++));
    unlink(link.c_str());
    c.place(link);
    const std::string before_target = target_of(link), before_content = content(link);
    if (c.made) {
      std::string path;
      {
        sim::PtyHost host(link);
        path = host.path();
        EXPECT_EQ(target_of(link), path);
        EXPECT_TRUE(host.link_kept());
      }
      EXPECT_FALSE(present(link)) << "removed at the end";
      continue;
    }
    try {
      sim::PtyHost host(link);
      ADD_FAILURE() << "the link was made";
    } catch (const sim::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("--pty-link '" + link + "'"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(present(link)) << "left as it was";
    EXPECT_EQ(target_of(link), before_target);
    EXPECT_EQ(content(link), before_content);
  }
  EXPECT_EQ(test_files::read(document), "the user's own");
  for (const std::string& name : test_files::entries(::testing::TempDir()))
    EXPECT_EQ(name.find(".new-"), std::string::npos) << "a new link was left beside the old: " << name;
}

TEST(PtyHost, TwoRunsAskingForOneLinkNeverTakeItFromEachOther) {
  const std::string link = temp("shared-link");
  unlink(link.c_str());
  auto first = std::make_unique<sim::PtyHost>(link);
  const std::string first_terminal = first->path();
  EXPECT_THROW(sim::PtyHost second(link), sim::UsageError);
  EXPECT_EQ(target_of(link), first_terminal) << "the refused run left the first's link";

  // While the first device is off the bus its link is gone, and another run may take the
  // name; when the first device comes back the name stays the other run's.
  first->removed(0);
  EXPECT_FALSE(present(link));
  auto other = std::make_unique<sim::PtyHost>(link);
  const std::string other_terminal = other->path();
  first->enumerated(board::UsbDescriptors(1), 0);
  EXPECT_FALSE(first->path().empty()) << "a new terminal";
  EXPECT_FALSE(first->link_kept());
  EXPECT_EQ(target_of(link), other_terminal);
  first.reset();
  EXPECT_EQ(target_of(link), other_terminal) << "the first run's end leaves the other's link";
  other.reset();
  EXPECT_FALSE(present(link));
}

}  // namespace

// --- voltmon-sim on the terminal, with real clients ---

namespace {

// voltmon-sim running alongside, in a process group of its own (killed with the test if the
// test dies), its standard error read as it comes. Every wait is for an event, bounded; the
// group is killed on every way out.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VOLTMON_SIM_PATH));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(err[1]);
    err_fd_ = err[0];
    if (pid_ > 0) {
      setpgid(pid_, pid_);
      pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
  }
  ~Running() {
    if (pid_ > 0 && status_ < 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Standard error until it shows `text` (true) or ends or `seconds` pass (false).
  bool wait_for(const std::string& text, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
    while (err_.find(text, searched_) == std::string::npos) {
      if (!read_err(deadline)) return false;
    }
    searched_ = err_.find(text, searched_) + text.size();
    return true;
  }
  // The exit status once it has ended (128 + signal), or -1 if it is still running after
  // `seconds`.
  int wait(double seconds = 60) {
    if (status_ >= 0) return status_;
    pollfd p = {pidfd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_err(deadline)) {
    }
    return status_;
  }
  void signal(int number) {
    if (pid_ > 0 && status_ < 0) kill(pid_, number);
  }
  const std::string& err() const { return err_; }

 private:
  // One read of standard error; false at its end or the deadline.
  template <typename TimePoint>
  bool read_err(TimePoint deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (err_fd_ < 0 || left.count() <= 0) return false;
    pollfd p = {err_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = read(err_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    err_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string err_;
  size_t searched_ = 0;
};

std::string line_after(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// A client as upload tools are: open, 1200 baud, close, with nothing in between. Returns how
// long it held the port.
double touch(const std::string& path) {
  const auto begin = std::chrono::steady_clock::now();
  const int fd = open_client(path);
  if (fd < 0) return -1;
  termios t;
  tcgetattr(fd, &t);
  cfsetispeed(&t, B1200);
  cfsetospeed(&t, B1200);
  tcsetattr(fd, TCSANOW, &t);
  close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

TEST(SerialPty, ATouchOfUnderAMillisecondRestartsTheBoardEveryTime) {
  const std::string link = fresh_link("brief-touch-link");
  double longest = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Running device({"--serial", "pty", "--pty-link", link, "--seconds", "600", "--input", "const:1.0"});
    ASSERT_TRUE(device.wait_for("serial port link ")) << device.err();
    longest = std::max(longest, touch(link));
    ASSERT_EQ(device.wait(), 4) << device.err();
    EXPECT_NE(device.err().find("the board restarted into its USB boot loader at "), std::string::npos) << device.err();
    EXPECT_FALSE(present(link));
  }
  std::printf("the longest touch held the port %.3f ms\n", longest * 1e3);
}

TEST(SerialPty, ATouchWhileTheRunWaitsForAClientIsSeen) {
  const std::string link = fresh_link("waiting-touch-link");
  Running device({"--serial", "pty", "--pty-link", link, "--wait-for-host", "--seconds", "600"});
  ASSERT_TRUE(device.wait_for("serial port link ")) << device.err();
  touch(link);
  ASSERT_EQ(device.wait(), 4) << device.err();
  // At the instant the device enumerated, or the next service if the run saw the client open
  // the port before it set the rate.
  EXPECT_NE(device.err().find("the board restarted into its USB boot loader at 0.00"), std::string::npos)
      << device.err();
}

// The client reads until the device's message that the display cannot start (the firmware
// halts right after it), closes, then touches the port.
const char kReadUntilHalted[] = R"(
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
got, deadline = b'', time.time() + 60
while 'SSD1306'.encode() not in got and time.time() < deadline:
    if select.select([fd], [], [], 1)[0]:
        got += os.read(fd, 4096)
os.close(fd)
sys.exit(0 if b'SSD1306' in got else 'no display failure message: %r' % got)
)";

TEST(SerialPty, ATouchIsSeenWhileTheFirmwareIsHalted) {
  const std::string link = fresh_link("halted-touch-link");
  Running device({"--serial", "pty", "--pty-link", link, "--wait-for-host", "--no-display-memory", "--seconds", "600"});
  ASSERT_TRUE(device.wait_for("serial port link ")) << device.err();
  const sim::ProcessResult reader = sim::run_process({"/usr/bin/python3", "-c", kReadUntilHalted, link});
  ASSERT_EQ(reader.status, 0) << reader.err;
  touch(link);
  ASSERT_EQ(device.wait(), 4) << device.err();
  EXPECT_NE(device.err().find("the board restarted into its USB boot loader at "), std::string::npos) << device.err();
}

// pyserial as an upload tool uses it, after reading: open, read, set 1200 baud, close.
const char kTouchClient[] = R"(
import serial, sys, time
s = serial.Serial(sys.argv[1], 115200, timeout=0.1)
got = b''
deadline = time.time() + 60
while b'V\r\n' not in got and time.time() < deadline:
    got += s.read(4096)
s.baudrate = 1200
s.close()
sys.exit(0 if b'V\r\n' in got else 'no report line')
)";

TEST(SerialPty, PyserialSettingTwelveHundredBaudAndClosingRestartsTheBoard) {
  const std::string link = fresh_link("touch-link");
  Running device({"--serial", "pty", "--pty-link", link, "--seconds", "600"});
  ASSERT_TRUE(device.wait_for("serial port link ")) << device.err();
  const sim::ProcessResult client = sim::run_process({"/usr/bin/python3", "-c", kTouchClient, link});
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(device.wait(), 4) << device.err();
  EXPECT_NE(device.err().find("the board restarted into its USB boot loader at "), std::string::npos) << device.err();
  EXPECT_FALSE(present(link));
}

// Client A (pyserial) reads until the first report line has arrived, waits without reading
// until more has come in, and closes with those bytes unread. Client B opens straight after
// and reads with plain reads, as cat would, until four lines have arrived.
const char kClients[] = R"(
import fcntl, os, select, serial, struct, sys, termios, time
path, out_a, out_b = sys.argv[1:4]
deadline = time.time() + 60
a = serial.Serial(path, 115200, timeout=0.05)
got = b''
while b'V\r\n' not in got:
    if time.time() > deadline: sys.exit('A: no report line')
    got += a.read(4096)
if not select.select([a.fd], [], [], 60)[0]: sys.exit('A: nothing more came')
unread = struct.unpack('i', fcntl.ioctl(a.fd, termios.FIONREAD, b'\0' * 4))[0]
a.close()
open(out_a, 'wb').write(got)
b = os.open(path, os.O_RDONLY | os.O_NOCTTY)
termios.tcflush(b, termios.TCIFLUSH)  # as a real port's last close would have: A's leftovers go
got = b''
while got.count(b'\r\n') < 4:
    if time.time() > deadline: sys.exit('B: fewer than four lines: %r' % got)
    if select.select([b], [], [], 1)[0]:
        got += os.read(b, 4096)
os.close(b)
open(out_b, 'wb').write(got)
print(unread)
)";

TEST(SerialPty, ClientsGetTheDeviceBytesOnlyWhileTheyHoldThePort) {
  const std::vector<std::string> common = {"--input", "sine:1.65,1.5,0.37"};
  std::vector<std::string> reference = {VOLTMON_SIM_PATH, "--serial", temp("reference.txt"), "--quiet", "--seconds",
                                        "300"};
  reference.insert(reference.end(), common.begin(), common.end());
  ASSERT_EQ(sim::run_process(reference).status, 0);
  const std::string all = test_files::read(temp("reference.txt"));
  ASSERT_GT(all.size(), 1000u);

  std::vector<std::string> args = {"--serial", "pty", "--pty-link", fresh_link("clients-link"), "--wait-for-host", "--seconds",
                                   "300"};
  args.insert(args.end(), common.begin(), common.end());
  Running device(args);
  ASSERT_TRUE(device.wait_for("serial port link ")) << device.err();
  const std::string path = line_after(device.err(), "serial port on ");
  ASSERT_EQ(path.compare(0, 9, "/dev/pts/"), 0) << device.err();
  const sim::ProcessResult clients =
      sim::run_process({"/usr/bin/python3", "-c", kClients, path, temp("a.bin"), temp("b.bin")});
  ASSERT_EQ(clients.status, 0) << clients.err;
  device.signal(SIGINT);
  EXPECT_EQ(device.wait(), 130) << device.err();

  // A held the port from power-up: the stream from its first byte, unchanged.
  const std::string a = test_files::read(temp("a.bin"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, all.substr(0, a.size()));
  EXPECT_EQ(a.compare(0, 15, "零点校准值"), 0) << "the calibration line first";
  const size_t unread = std::stoul(clients.out);
  EXPECT_GT(unread, 0u) << "A closed with bytes unread";

  // B: no calibration line, and one stretch of the device's stream after A's, CR LF intact.
  // (That B gets nothing A left unread, even opening the instant A closed, is pinned above
  // with the host driven service by service. Here B may open before the device's next look,
  // while A's leftovers are still in the terminal's queue: B drops them at its open, as a real
  // port's last close would have, and nothing the device writes after A's close reaches it
  // from before that look.)
  const std::string b = test_files::read(temp("b.bin"));
  const size_t at = all.find(b);
  ASSERT_NE(at, std::string::npos) << "B's bytes are one stretch of the device's stream";
  EXPECT_GE(at, a.size());
  EXPECT_EQ(b.find("零点校准值"), std::string::npos);
  for (size_t i = b.find('\n'); i != std::string::npos; i = b.find('\n', i + 1)) ASSERT_EQ(b[i - 1], '\r');
}

// The client reads until the first report line, then stops reading until the device goes
// off the bus (a hang-up), and reads what is left on that terminal. It opens the link again
// once the simulator has said a new terminal is behind it (told "back" on standard input) and
// reads from there until the run ends.
const char kReconnectingClient[] = R"(
import os, sys, select, time
link, out1, out_left, out2 = sys.argv[1:5]
deadline = time.time() + 60
def read_all(fd, until=None):
    got = b''
    while time.time() < deadline and not (until and until in got):
        if not select.select([fd], [], [], 1)[0]: continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break  # hang-up
        if not chunk: break
        got += chunk
    return got
fd = os.open(link, os.O_RDONLY | os.O_NOCTTY)
open(out1, 'wb').write(read_all(fd, b'V\r\n'))
# Not reading: only a hang-up is waited for.
p = select.poll()
p.register(fd, 0)
while not p.poll(1000):
    if time.time() > deadline: sys.exit('no hang-up')
open(out_left, 'wb').write(read_all(fd))
os.close(fd)
sys.stdout.write('hung up\n'); sys.stdout.flush()
if sys.stdin.readline() != 'back\n': sys.exit('not told the port is back')
fd = os.open(link, os.O_RDONLY | os.O_NOCTTY)
open(out2, 'wb').write(read_all(fd))
os.close(fd)
)";

TEST(SerialPty, ThePortHangsUpWhileThePowerIsOffAndComesBackBehindTheLink) {
  const std::string link = fresh_link("reconnect-link");
  Running device({"--serial", "pty", "--pty-link", link, "--wait-for-host", "--seconds", "4.5", "--input",
                  "const:1.0", "--power-cycle-at", "2.0", "--realtime", "4"});
  ASSERT_TRUE(device.wait_for("serial port link " + link)) << device.err();
  EXPECT_EQ(target_of(link).compare(0, 9, "/dev/pts/"), 0) << target_of(link);

  // The client runs beside the device, told through a pipe when the port is back.
  int to_client[2], from_client[2];
  ASSERT_EQ(pipe(to_client), 0);
  ASSERT_EQ(pipe(from_client), 0);
  const pid_t client = fork();
  if (client == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(to_client[0], 0);
    dup2(from_client[1], 1);
    close(to_client[1]);
    close(from_client[0]);
    execl("/usr/bin/python3", "python3", "-c", kReconnectingClient, link.c_str(), temp("session1.bin").c_str(),
          temp("left.bin").c_str(), temp("session2.bin").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_client[0]);
  close(from_client[1]);
  pollfd p = {from_client[0], POLLIN, 0};
  char said[64] = {};
  const bool hung_up = poll(&p, 1, 60000) == 1 && read(from_client[0], said, sizeof(said) - 1) > 0;
  const bool back = device.wait_for("serial port back on /dev/pts/");
  if (back) {
    EXPECT_EQ(write(to_client[1], "back\n", 5), 5);
  }
  close(to_client[1]);
  close(from_client[0]);
  int status = 0;
  waitpid(client, &status, 0);
  ASSERT_TRUE(hung_up) << "the client saw no hang-up";
  ASSERT_TRUE(back) << device.err();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(device.wait(), 0) << device.err();
  // Each session begins with the calibration line: the late client lost nothing. What the
  // device had sent when the power went and the client had not read is gone with the port,
  // and the new power-up's stream is whole lines from its first byte.
  const std::string one = test_files::read(temp("session1.bin")), two = test_files::read(temp("session2.bin"));
  EXPECT_EQ(one.compare(0, 15, "零点校准值"), 0) << one.substr(0, 80);
  EXPECT_NE(one.find("V\r\n"), std::string::npos);
  EXPECT_EQ(test_files::read(temp("left.bin")), "") << "bytes of the first power-up after the hang-up";
  const std::string calibration = "零点校准值: 310.00\r\n", report = "原始ADC值: 310  ";
  EXPECT_EQ(two.substr(0, calibration.size()), calibration) << two.substr(0, 80);
  size_t lines = 0;
  for (size_t at = two.find("\r\n") + 2, end; (end = two.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines)
    EXPECT_EQ(two.substr(at, report.size()), report) << "an unreadable line: " << two.substr(at, end - at);
  EXPECT_GT(lines, 0u);
  EXPECT_FALSE(present(link)) << "the link is removed at the end";
}

TEST(SerialPty, ALinkThatIsNotOursToReplaceStopsTheRunBeforeItStarts) {
  const std::string document = temp("kept-document");
  test_files::put(document, "keep me");
  const std::string link = temp("users-link");
  unlink(link.c_str());
  ASSERT_EQ(symlink(document.c_str(), link.c_str()), 0);
  for (const std::string& path : {document, link}) {
    const sim::ProcessResult r =
        sim::run_process({VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", path, "--seconds", "0.1"});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_NE(r.err.find("--pty-link '" + path + "'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("serial port on"), std::string::npos) << "refused before the run";
  }
  EXPECT_EQ(target_of(link), document);
  EXPECT_EQ(test_files::read(document), "keep me");

  // Two runs asking for one link: the second is refused and leaves the first's alone.
  const std::string shared = temp("two-runs-link");
  unlink(shared.c_str());
  Running first({"--serial", "pty", "--pty-link", shared, "--wait-for-host", "--seconds", "600"});
  ASSERT_TRUE(first.wait_for("serial port link ")) << first.err();
  const std::string first_terminal = line_after(first.err(), "serial port on ");
  const sim::ProcessResult second =
      sim::run_process({VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", shared, "--seconds", "0.1"});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("which is there"), std::string::npos) << second.err;
  EXPECT_EQ(target_of(shared), first_terminal);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 130) << first.err();
  EXPECT_FALSE(present(shared));

  for (const char* flag : {"--pty-link", "--wait-for-host"}) {
    std::vector<std::string> args = {VOLTMON_SIM_PATH, flag};
    if (std::string(flag) == "--pty-link") args.push_back(link);
    const sim::ProcessResult without = sim::run_process(args);
    EXPECT_EQ(without.status, 2) << flag;
    EXPECT_NE(without.err.find("needs --serial pty"), std::string::npos) << without.err;
  }
}

}  // namespace
