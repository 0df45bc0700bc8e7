// What the web view costs a run: voltmon-sim started as a process for 3000 s of device time
// flat out (--realtime 0), without --web, with --web and no tab open, and with tabs watching:
// each reading its event stream as it comes, and one stalled (its socket never read). The
// tabs connect as soon as the start-up line names the address, a few milliseconds into the run;
// a stalled one stops taking bytes from its socket after the first piece, until the run is over.
// The time is the run's own wall time from its --json summary (the program's exit, which waits
// up to a second for a stalled tab's connection to give up, is not counted). Compare the times:
// the tabs' threads work beside the run, which never waits for them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_path.h"
#include "sim/subprocess.h"

extern char** environ;

namespace {

constexpr const char* kDeviceSeconds = "3000";

// The port from "voltmon-sim: web view on http://127.0.0.1:PORT/?t=TOKEN", once it is written.
bool read_address(const std::string& err_path, int& port, std::string& token) {
  std::ifstream in(err_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+)\n)"))) return false;
  port = std::stoi(m[1]);
  token = m[2];
  return true;
}

// range(0): -1 without --web, else the number of reading tabs; range(1): stalled tabs.
void BM_RunFlatOut(benchmark::State& state) {
  const std::string path = simulator_path(state);
  if (path.empty()) return;
  const bool web = state.range(0) >= 0;
  const int reading = static_cast<int>(state.range(0)), stalled = static_cast<int>(state.range(1));
  const std::string dir = std::filesystem::temp_directory_path() / ("voltmon-web-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {path, "--seconds", kDeviceSeconds, "--realtime", "0", "--quiet",
                                   "--serial", "/dev/null", "--input", "sine:1.65,1.2,0.5",
                                   "--json", dir + "/run.json"};
  if (web) argv.insert(argv.end(), {"--web", "0"});
  std::atomic<uint64_t> received{0};
  for (auto _ : state) {
    sim::Process process(argv, dir + "/out.txt", dir + "/err.txt");
    std::vector<std::thread> tabs;
    std::atomic<bool> over{false};
    if (web) {
      int port = 0;
      std::string token;
      while (!read_address(dir + "/err.txt", port, token)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (int i = 0; i < reading; ++i)
        tabs.emplace_back([&, port, token] {
          httplib::Client client("127.0.0.1", port);
          client.Get(("/events?t=" + token).c_str(), [&](const char*, size_t length) {
            received += length;
            return true;
          });
        });
      for (int i = 0; i < stalled; ++i)
        tabs.emplace_back([&, port, token] {
          httplib::Client client("127.0.0.1", port);
          client.Get(("/events?t=" + token).c_str(), [&](const char*, size_t) {
            while (!over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
          });
        });
    }
    if (process.wait() != 0) state.SkipWithError("voltmon-sim failed");
    over = true;
    for (std::thread& t : tabs) t.join();
    std::ifstream summary(dir + "/run.json");
    state.SetIterationTime(nlohmann::json::parse(summary)["runs"][0]["wall_seconds"].get<double>());
  }
  state.counters["stream_MB"] =
      benchmark::Counter(static_cast<double>(received) / 1e6 / static_cast<double>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RunFlatOut)
    ->ArgNames({"tabs", "stalled"})
    ->Args({-1, 0})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({3, 1})
    ->Args({0, 4})
    ->Args({8, 0})
    ->Args({8, 4})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// ---- the server under floods ------------------------------------------------------------
//
// voltmon-sim --web 0 in real time, and 64 connections of strangers (and of a tab gone wrong)
// pressing on its server, each started again as soon as the server cuts it off:
//   slow      a request head sent a byte every 50 ms (cut at the 2 s deadline)
//   headers   a request line, then header lines as fast as the server takes them (cut at 8 KiB)
//   chunked   a control with the token, its chunked body going on without end (cut at 4 KiB)
//   stalled   16 streams with the token that are never read, and 48 slow heads
//   requests  tokenless requests one after the other on kept-alive connections
// The time is the owner's: a fresh connection, the page with the token, its whole answer. The
// counters give the simulator's resident memory before the floods (rss_idle_MB), at the end
// of them (rss_MB) and its peak (rss_peak_MB).

// voltmon-sim started in a process group of its own, killed with it at the end.
class SimProcess {
 public:
  SimProcess(const std::vector<std::string>& args, const std::string& err_path) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }
  ~SimProcess() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // A line of /proc/PID/status in MB ("VmRSS", "VmHWM").
  double memory_mb(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(std::string(field) + ":", 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes` within a second; false once the server has cut the connection off.
bool send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) != 1 || (p.revents & (POLLERR | POLLHUP))) return false;
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) at += static_cast<size_t>(n);
  }
  return true;
}

// Reads what the server sends until it stops for a second or closes; false once it closed.
bool drain(int fd, int wait_ms) {
  char buffer[65536];
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return true;
  return recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0;
}

enum Flood { none, slow, headers, chunked, stalled, requests };

// One stranger: connects, presses in its way until cut off, connects again, until `over`.
void stranger(Flood kind, int index, int port, const std::string& token, const std::atomic<bool>& over) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string lines = [] {
    std::string l;
    for (int i = 0; i < 4096; ++i) l += "X: 1\r\n";
    return l;
  }();
  const std::string chunk = "4000\r\n" + std::string(16384, ' ') + "\r\n";
  while (!over) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    if (kind == stalled && index < 16) {
      send_all(fd, "GET /events?t=" + token + " HTTP/1.1\r\n" + host + "\r\n");
      while (!over) {
        pollfd p = {fd, POLLRDHUP, 0};  // never read; only whether the server dropped it
        if (poll(&p, 1, 100) == 1) break;
      }
    } else if (kind == slow || kind == stalled) {
      if (send_all(fd, "GET / HTTP/1.1\r\nX-Slow: "))
        while (!over && send_all(fd, "s")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (kind == headers) {
      if (send_all(fd, "GET / HTTP/1.1\r\n" + host))
        while (!over && send_all(fd, lines)) {
        }
    } else if (kind == chunked) {
      if (send_all(fd, "POST /input?t=" + token + " HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        while (!over && send_all(fd, chunk)) {
        }
    } else if (kind == requests) {
      while (!over && send_all(fd, "GET /events HTTP/1.1\r\n" + host + "\r\n") && drain(fd, 1000)) {
      }
    }
    close(fd);
  }
}

void BM_OwnerServedDuringFlood(benchmark::State& state) {
  const std::string path = simulator_path(state);
  if (path.empty()) return;
  const Flood kind = static_cast<Flood>(state.range(0));
  const std::string dir = std::filesystem::temp_directory_path() / ("voltmon-web-flood-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SimProcess sim({path, "--web", "0", "--seconds", "100000", "--input", "sine:1.65,1.2,0.5", "--quiet"},
                 dir + "/err.txt");
  int port = 0;
  std::string token;
  for (int i = 0; i < 10000 && !read_address(dir + "/err.txt", port, token); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!port) {
    state.SkipWithError("voltmon-sim printed no address");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle = sim.memory_mb("VmRSS");
  std::atomic<bool> over{false};
  std::vector<std::thread> strangers;
  if (kind != none)
    for (int i = 0; i < 64; ++i) strangers.emplace_back(stranger, kind, i, port, token, std::cref(over));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the floods under way, the slow ones cut off once
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Client owner("127.0.0.1", port);
    owner.set_read_timeout(10, 0);
    auto page = owner.Get(("/?t=" + token).c_str());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!page || page->status != 200) state.SkipWithError("the owner was not served");
    state.SetIterationTime(took);
    times.push_back(took);
  }
  state.counters["rss_idle_MB"] = idle;
  state.counters["rss_MB"] = sim.memory_mb("VmRSS");
  state.counters["rss_peak_MB"] = sim.memory_mb("VmHWM");
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["owner_max_ms"] = times.back() * 1000;
  over = true;
  for (std::thread& t : strangers) t.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OwnerServedDuringFlood)
    ->ArgName("flood")
    ->DenseRange(none, requests)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
