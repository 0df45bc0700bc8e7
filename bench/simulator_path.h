// Where the benchmarks that start voltmon-sim as a process find it.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

// voltmon-sim beside this program's directory: <build>/bench/../tools/voltmon-sim; empty if
// it is not there.
inline std::string simulator_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path sim = self.parent_path().parent_path() / "tools" / "voltmon-sim";
  return std::filesystem::exists(sim) ? sim.string() : std::string();
}

// The same for a benchmark that runs it: empty, and the benchmark skipped with the reason, if
// it is not there.
inline std::string simulator_path(benchmark::State& state) {
  std::string path = simulator_path();
  if (path.empty()) state.SkipWithError("voltmon-sim not found beside the benchmark (../tools/voltmon-sim)");
  return path;
}
