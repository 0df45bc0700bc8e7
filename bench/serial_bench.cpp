// Host cost of the simulator's own work around the device: reading the serial stream back,
// and starting the program.
//
// BM_ReadReportLine: one report line as the device writes it (ten pieces, one per print),
// through the reader that splits the stream into lines and reads each back into values.
// BM_ProgramStart: voltmon-sim started as a process that only answers --version: the dynamic
// loader's work and the libraries' start-up, as every run pays them.
// BM_ShortRun: voltmon-sim for two cycles (start-up, calibration and two reports), the most a
// test or a CI job running a short scenario pays for starting.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/simulator_path.h"
#include "report/report_line.h"
#include "sim/subprocess.h"

namespace {

void BM_ReadReportLine(benchmark::State& state) {
  const std::vector<std::string> pieces = {"原始ADC值: ", "537", "  零点校准后ADC值: ", "500", "  卡尔曼滤波后ADC: ",
                                           "495.05",      "  计算最终电压: ", "1.6523", "V", "\r\n"};
  sim::ReportReader reader;
  double volts = 0;
  for (auto _ : state) {
    for (const std::string& piece : pieces)
      reader.feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                  [&](const sim::Line& line, std::string_view) { volts += line.report.volts; });
  }
  benchmark::DoNotOptimize(volts);
  if (reader.counts().reports != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a line was not read");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadReportLine);

void run_simulator(benchmark::State& state, const std::vector<std::string>& args) {
  const std::string path = simulator_path(state);
  if (path.empty()) return;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto _ : state) {
    if (sim::run_process(argv).status != 0) {
      state.SkipWithError("voltmon-sim failed");
      return;
    }
  }
}

void BM_ProgramStart(benchmark::State& state) { run_simulator(state, {"--version"}); }
BENCHMARK(BM_ProgramStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ShortRun(benchmark::State& state) {
  run_simulator(state, {"--cycles", "2", "--quiet", "--serial", "/dev/null"});
}
BENCHMARK(BM_ShortRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
