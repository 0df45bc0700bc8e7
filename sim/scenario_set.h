// Several scenario files in one go: each runs from power-up in a process of its own, a given
// number at a time; results are reported in the order given, and the exit status is the
// worst of them.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ScenarioSet {
  std::vector<std::string> files;
  unsigned jobs = 0;                    // processes at a time; 0: one per processor
  std::vector<std::string> child_args;  // more flags for each run (the look, --no-panel, ...)
  std::string junit;                    // empty: none
  std::string json;                     // empty: none
  bool quiet = false;
};

// Every file is read and checked first (throws UsageError: nothing runs). `program` is this
// program's path, run once per file.
int run_scenario_set(const ScenarioSet& set, const std::string& program);

}  // namespace sim
