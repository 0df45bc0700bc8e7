// Errors of the simulator's command line, its input files and its outputs: a message naming
// what is wrong and where. The program reports it and exits with status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

// A wrong flag, a malformed input, a path that cannot be used: found before the run.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An output that could not be written (a full disk, a closed or broken standard output).
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sim
