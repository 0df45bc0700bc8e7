// The version, from the header the build writes.
#include "sim/version.h"

#include "voltmon_version.h"

namespace sim {

const char* version() { return VOLTMON_VERSION; }
const char* git_describe() { return VOLTMON_GIT_DESCRIBE; }

std::string version_line(const std::string& program) {
  std::string line = program + " " + version();
  if (*git_describe()) line += std::string(" (git ") + git_describe() + ")";
  return line;
}

}  // namespace sim
