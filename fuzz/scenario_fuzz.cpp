// Fuzz target: the scenario loader. The input is a scenario file's text; the files its steps
// would read are looked for in a folder that does not exist, so the target reads none of the
// project's. A scenario is either refused with a message or loaded whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/error.h"
#include "sim/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    sim::parse_scenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz.yaml", "/nonexistent-fuzz");
  } catch (const sim::UsageError&) {
  }
  return 0;
}
