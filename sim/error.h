// Errors of the simulator's command line and input files: a message naming what is wrong
// and where. The program reports it and exits with status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sim
