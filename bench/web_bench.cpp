// What the web view costs a run: voltmon-sim started as a process for 3000 s of device time
// flat out (--realtime 0), without --web, with --web and no tab open, and with tabs watching:
// each reading its event stream as it comes, and one stalled (its socket never read). The
// tabs connect as soon as the start-up line names the address, a few milliseconds into the run;
// a stalled one stops taking bytes from its socket after the first piece, until the run is over.
// The time is the run's own wall time from its --json summary (the program's exit, which waits
// up to a second for a stalled tab's connection to give up, is not counted). Compare the times:
// the tabs' threads work beside the run, which never waits for them.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

}  // namespace
