// Cost of the captures per simulated minute: the logic-analyser dump of the bus (--i2c-vcd)
// and the animated GIF (--gif), fed with the transactions and frames of a real run recorded
// once (the firmware runs once per process). The device sends about 780 frames a minute;
// the counter sim_minute is the host time these pieces take for one simulated minute.
#include <benchmark/benchmark.h>

#include <vector>

#include "capture/gif.h"
#include "sim/simulation.h"
#include "capture/vcd.h"

namespace {

constexpr double kFramesPerMinute = 780;

struct Recording {
  std::vector<board::I2cTransaction> transactions;  // of the measurement cycles' frames
  std::vector<size_t> frame_starts;                 // index of each frame's first transaction
  std::vector<sim::PanelImage> frames;
  std::vector<uint8_t> contrasts;
  std::vector<uint64_t> frame_ns;
};

const Recording& recording() {
  static const Recording r = [] {
    Recording rec;
    sim::Simulation simulation(sim::Wiring{});
    simulation.hw().i2c().set_observer([&](const board::I2cTransaction& t) {
      if (t.bytes.size() > 1 && t.bytes[0] == 0x00 && t.bytes[1] == 0x22) rec.frame_starts.push_back(rec.transactions.size());
      rec.transactions.push_back(t);
    });
    simulation.add_frame_listener([&](uint64_t now) {
      rec.frames.push_back(simulation.screen());
      rec.contrasts.push_back(simulation.panel().contrast());
      rec.frame_ns.push_back(now);
    });
    platform::RunLimits limits;
    limits.max_cycles = 40;
    simulation.run(limits);
    return rec;
  }();
  return r;
}

void per_simulated_minute(benchmark::State& state, double frames) {
  state.counters["sim_minute"] =
      benchmark::Counter(frames / kFramesPerMinute, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The VCD of whole frames, each 36 transactions, written to a sink that only counts. The
// recording is replayed later and later, as the device's traffic goes on.
void BM_VcdFrame(benchmark::State& state) {
  const Recording& r = recording();
  std::vector<board::I2cTransaction> transactions = r.transactions;
  size_t bytes = 0;
  sim::VcdWriter vcd([&](const char*, size_t n) { bytes += n; }, 0, board::kNever);
  const uint64_t span = r.transactions.back().end_ns + board::kNsPerMs;
  uint64_t frames = 0;
  size_t f = 0;
  for (auto _ : state) {
    const size_t begin = r.frame_starts[f];
    const size_t end = f + 1 < r.frame_starts.size() ? r.frame_starts[f + 1] : transactions.size();
    for (size_t i = begin; i < end; ++i) vcd.add(transactions[i]);
    if (++f == r.frame_starts.size()) {
      f = 0;
      for (board::I2cTransaction& t : transactions) t.start_ns += span, t.end_ns += span;
    }
    ++frames;
  }
  vcd.finish(transactions.back().end_ns + board::kNsPerMs);
  benchmark::DoNotOptimize(bytes);
  per_simulated_minute(state, static_cast<double>(frames));
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_VcdFrame);

// One GIF frame per frame transfer in the default look (scale 4).
void BM_GifFrame(benchmark::State& state) {
  const Recording& r = recording();
  size_t bytes = 0;
  sim::GifWriter gif([&](const uint8_t*, size_t n) { bytes += n; }, sim::Look{});
  const uint64_t span = r.frame_ns.back() + 100 * board::kNsPerMs;
  uint64_t offset = 0, frames = 0;
  size_t f = 0;
  for (auto _ : state) {
    gif.frame(r.frames[f], r.contrasts[f], r.frame_ns[f] + offset);
    if (++f == r.frames.size()) f = 0, offset += span;
    ++frames;
  }
  gif.finish(offset + span, r.frames.back(), r.contrasts.back());
  benchmark::DoNotOptimize(bytes);
  per_simulated_minute(state, static_cast<double>(frames));
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_GifFrame);

}  // namespace
