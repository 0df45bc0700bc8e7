// Reading scenario files (YAML): every fault is reported as "FILE:LINE:COLUMN: what is
// wrong" before anything runs, so a scenario can never half-run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/error.h"
#include "sim/scenario.h"

namespace sim {

constexpr size_t kScenarioMaxBytes = 4u << 20;  // a scenario file is read up to this size
// Regular expressions in one scenario (wait-serial and fail-on): with the memory each one's
// matcher may take (SerialPattern::kMaxProgramBytes), what a scenario's matching may take.
constexpr size_t kMaxExpressions = 100;

// Reads and checks a whole scenario file. Files its steps read (csv:, counts:, compare-with)
// are taken relative to the scenario's folder; files written (save-to) relative to the
// current one. Throws UsageError.
Scenario load_scenario(const std::string& path);
// The same from text (`file` names it in messages, `dir` is where its relative inputs are).
Scenario parse_scenario(const std::string& yaml, const std::string& file, const std::string& dir);

// One step written as in a scenario's list ("set-input: const:1.2", "{host: close}"), as a
// command from a control surface; `origin` names it in messages. Throws UsageError.
std::unique_ptr<Step> parse_step(const std::string& yaml, const std::string& origin, const std::string& dir = "");

// "3s", "250ms", "1.5 min", "20us" as nanoseconds; false for a bare number or anything else.
bool parse_duration(const std::string& text, uint64_t& ns);

}  // namespace sim
