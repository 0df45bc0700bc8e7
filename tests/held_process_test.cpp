// Wall time the simulator did not spend running is not caught up by real-time pacing: a
// SIGSTOP in the middle of a paced run, and the wait for a client after a power cycle with
// --wait-for-host. Either way the rest of the run goes at the device's rate afterwards, so it
// cannot end sooner than its remaining virtual time allows. (Only lower bounds on wall time
// are checked: a busy machine makes a run slower, never faster.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <string>
#include <thread>

#include "file_helpers.h"
#include "own_process.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "held-" + name; }
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What /proc says of the process: its state letter, and the system call it is blocked in.
char state_of(pid_t pid) {
  const std::string stat = test_files::read("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}
long syscall_of(pid_t pid) {
  const std::string text = test_files::read("/proc/" + std::to_string(pid) + "/syscall");
  return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::stol(text);
}

TEST(HeldProcess, AStopBySigstopInAPacedRunIsNotCaughtUp) {
  const Clock::time_point started = Clock::now();
  OwnProcess sim({VOLTMON_SIM_PATH, "--seconds", "2", "--realtime", "1", "--quiet", "--serial", temp("stop.serial")},
                 temp("stop.out"), temp("stop.err"));
  // Stopped while the pacer sleeps: the run is paced by then.
  ASSERT_TRUE(wait_until([&] { return syscall_of(sim.pid()) == SYS_clock_nanosleep; }, std::chrono::seconds(30)))
      << test_files::read(temp("stop.err"));
  sim.signal(SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return state_of(sim.pid()) == 'T'; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stretch it is held for
  sim.signal(SIGCONT);
  ASSERT_EQ(sim.wait_for(std::chrono::seconds(60)), 0) << test_files::read(temp("stop.err"));
  // 2 s of virtual time at a ratio of 1, and 1.5 s stopped on top.
  EXPECT_GE(seconds_since(started), 2.0 + 1.5 * 0.9) << "the run rushed to make up for the stop";
}

// Opens the terminal behind `link` once there is one; -1 if none came within the bound.
int open_terminal(const std::string& link) {
  int fd = -1;
  wait_until([&] { return (fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)) >= 0; }, std::chrono::seconds(30));
  return fd;
}

// Reads until the terminal hangs up (the device left the bus, or the run ended).
void read_until_hang_up(int fd) {
  char buffer[4096];
  for (int quiet = 0; quiet < 300;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      ++quiet;
      continue;
    }
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN)) return;
    quiet = 0;
  }
}

TEST(HeldProcess, TheWaitForAClientAfterAPowerCycleIsNotCaughtUp) {
  const std::string link = temp("pty-link");
  std::remove(link.c_str());
  OwnProcess sim({VOLTMON_SIM_PATH, "--serial", "pty", "--pty-link", link, "--wait-for-host", "--power-cycle-at", "1",
                  "--seconds", "3", "--realtime", "1", "--input", "const:0", "--quiet"},
                 temp("pty.out"), temp("pty.err"));
  const int first = open_terminal(link);
  ASSERT_GE(first, 0) << test_files::read(temp("pty.err"));
  read_until_hang_up(first);  // the power goes at 1 s
  close(first);
  // The device is back at 1.1 s and waits for a client: none comes for 1.5 s.
  ASSERT_TRUE(wait_until(
      [&] {
        struct stat st;
        return lstat(link.c_str(), &st) == 0;
      },
      std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the client that comes late
  const Clock::time_point opened = Clock::now();
  const int second = open_terminal(link);
  ASSERT_GE(second, 0) << test_files::read(temp("pty.err"));
  read_until_hang_up(second);
  close(second);
  ASSERT_EQ(sim.wait_for(std::chrono::seconds(60)), 0) << test_files::read(temp("pty.err"));
  // From the client's arrival, 1.9 s of virtual time remained at a ratio of 1.
  EXPECT_GE(seconds_since(opened), 1.9 * 0.95) << "the lines after the wait came in a burst";
}

}  // namespace
