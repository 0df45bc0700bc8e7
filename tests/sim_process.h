// voltmon-sim run as a process by the tests: its output, error text and status.
#pragma once

#include <string>
#include <vector>

#include "sim/subprocess.h"

// The simulator with `args`, in the folder `cwd` (the tests' own when empty).
inline sim::ProcessResult sim_run(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), VOLTMON_SIM_PATH);
  return sim::run_process(args, cwd);
}
