// The version of the voltmon programs, as --version and the run summaries give it.
#pragma once

#include <string>

namespace sim {

// The project's version, e.g. "0.2.0".
const char* version();
// `git describe` of the checkout the programs were built from; empty when built from a
// source tree that is not a checkout.
const char* git_describe();
// "voltmon-sim 0.2.0 (git 90ea606-dirty)": what --version prints for `program`.
std::string version_line(const std::string& program);

}  // namespace sim
