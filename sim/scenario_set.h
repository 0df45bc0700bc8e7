// Several scenario files in one go: each runs from power-up in a process of its own, a given
// number at a time; results are reported in the order given, and the exit status is the
// worst of them.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ScenarioSet {
  std::vector<std::string> files;
  // The fault of each file that could not be read ("FILE:LINE:COLUMN: what is wrong"), by
  // index of files; empty (or shorter) where the file was read. Only with a JUnit report:
  // those files are errors there, and the others run.
  std::vector<std::string> faults;
  unsigned jobs = 0;                    // processes at a time; 0: one per processor
  std::vector<std::string> child_args;  // more flags for each run (the look, --no-panel, ...)
  std::string junit;                    // empty: none
  std::string json;                     // empty: none
  bool quiet = false;
};

// The caller has read and checked every file first. `program` is this program's path, run
// once per file that was read.
int run_scenario_set(const ScenarioSet& set, const std::string& program);

}  // namespace sim
