// Host cost of whole simulated cycles: the firmware's loop() on the simulated board, with the
// ADC conversion, the serial report to a reading host, the redraw and the frame transfer
// through the bus into the panel model, and the 50 ms pause in virtual time.
//
// BM_WholeCycle: the firmware's globals allow one run per process, and a run returns only at
// its end, so one long run (10^6 s of device time) goes on in a thread of its own and hands
// over after every cycle: each benchmark iteration is exactly one more cycle of that run. The
// hand-over is a spin on two atomic counters (a few hundred ns), small beside a cycle.
// Counter "x_realtime": device seconds simulated per wall second.
//
// BM_Run/...: voltmon-sim itself, started as a process from power-up (start-up included) as a
// user runs it, serial to /dev/null: a simulated hour with the panel and without it, a minute,
// and a minute with each capture. Counters: x_realtime; us_per_cycle (the wall time over the
// cycles the run reports); for the captures, x_run, the time over that of the same minute
// without the capture (measured alongside, best of three).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_path.h"
#include "board/clock.h"
#include "sim/simulation.h"
#include "sim/subprocess.h"

namespace {

// One long run of the device, advanced one cycle at a time on request.
class SteppedRun {
 public:
  static SteppedRun& instance() {
    // Never destroyed: the run's thread may still be parked between cycles at exit.
    static SteppedRun* run = new SteppedRun;
    return *run;
  }

  // Runs one more cycle; returns the virtual time at its end.
  uint64_t step() {
    const uint64_t target = wanted_.fetch_add(1, std::memory_order_acq_rel) + 1;
    while (done_.load(std::memory_order_acquire) < target && !ended_.load(std::memory_order_acquire)) {
    }
    return now_ns_.load(std::memory_order_acquire);
  }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  SteppedRun() {
    worker_ = std::thread([this] { body(); });
    // Start-up (1.55 s of device time) and the first cycle happen here, outside any timing.
    wanted_.store(1, std::memory_order_release);
    while (done_.load(std::memory_order_acquire) < 1 && !ended_.load(std::memory_order_acquire)) {
    }
    std::atexit([] { instance().finish(); });
  }

  void body() {
    sim::Simulation simulation(sim::Wiring{});  // the demo input, a reading host, the panel
    simulation.on_serial([](const uint8_t*, size_t) {});
    platform::RunLimits limits;
    limits.stop_at_ns = 1000000 * board::kNsPerSecond;
    simulation.run(limits, [this](uint64_t cycle, uint64_t now_ns) {
      now_ns_.store(now_ns, std::memory_order_release);
      done_.store(cycle, std::memory_order_release);
      while (wanted_.load(std::memory_order_acquire) <= cycle) {
        if (stop_.load(std::memory_order_acquire)) throw board::Stop{};  // the runner ends the run here
      }
    });
    ended_.store(true, std::memory_order_release);
  }

  void finish() {
    stop_.store(true, std::memory_order_release);
    if (worker_.joinable()) worker_.join();
  }

  std::thread worker_;
  std::atomic<uint64_t> wanted_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> now_ns_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
};

void BM_WholeCycle(benchmark::State& state) {
  SteppedRun& run = SteppedRun::instance();
  const uint64_t start_ns = run.step();
  uint64_t end_ns = start_ns;
  for (auto _ : state) end_ns = run.step();
  if (run.ended()) state.SkipWithError("the long run ended");
  state.SetItemsProcessed(state.iterations());
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(end_ns - start_ns) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeCycle)->UseRealTime();

// One run of voltmon-sim; the cycles it reports in its summary, 0 if it failed.
uint64_t run_simulator(const std::vector<std::string>& argv) {
  const sim::ProcessResult r = sim::run_process(argv);
  if (r.status != 0) return 0;
  const size_t at = r.err.find("voltmon-sim: ");
  return at == std::string::npos ? 0 : std::strtoull(r.err.c_str() + at + 13, nullptr, 10);
}

// The same, timed by the wall clock.
struct TimedRun {
  uint64_t cycles;
  double seconds;
};
TimedRun timed_run(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t cycles = run_simulator(argv);
  return {cycles, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

enum class Capture { none, gif, vcd };

void BM_Run(benchmark::State& state, double seconds, bool panel, Capture capture) {
  const std::string path = simulator_path(state);
  if (path.empty()) return;
  const std::string out =
      (std::filesystem::temp_directory_path() / ("voltmon-bench-capture-" + std::to_string(getpid()))).string();
  char length[32];
  std::snprintf(length, sizeof(length), "%g", seconds);
  std::vector<std::string> plain = {path, "--seconds", length, "--serial", "/dev/null"};
  if (!panel) plain.push_back("--no-panel");
  std::vector<std::string> argv = plain;
  if (capture == Capture::gif) argv.insert(argv.end(), {"--gif", out});
  if (capture == Capture::vcd) argv.insert(argv.end(), {"--i2c-vcd", out});
  uint64_t cycles = 0;
  double wall = 0;
  for (auto _ : state) {
    const TimedRun run = timed_run(argv);
    cycles = run.cycles;
    wall += run.seconds;
    if (cycles == 0) {
      state.SkipWithError("voltmon-sim failed");
      return;
    }
  }
  const double mean = wall / static_cast<double>(state.iterations());
  state.counters["x_realtime"] = seconds / mean;
  state.counters["us_per_cycle"] = mean * 1e6 / static_cast<double>(cycles);
  if (capture != Capture::none) {
    double without = timed_run(plain).seconds;
    for (int i = 0; i < 2; ++i) without = std::min(without, timed_run(plain).seconds);
    state.counters["x_run"] = mean / without;
    std::filesystem::remove(out);
  }
}
BENCHMARK_CAPTURE(BM_Run, hour, 3600.0, true, Capture::none)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, hour_no_panel, 3600.0, false, Capture::none)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, minute, 60.0, true, Capture::none)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, minute_gif, 60.0, true, Capture::gif)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, minute_vcd, 60.0, true, Capture::vcd)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
