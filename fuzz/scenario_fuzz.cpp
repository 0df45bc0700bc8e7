// Fuzz target: the scenario loader and the matching of its patterns. The input is a scenario
// file's text, then (after a NUL byte, if there is one) a serial stream that every text and
// expression of its wait-serial and fail-on steps is matched against, as the run would: texts
// anywhere in the stream, expressions against each whole line. The files its steps would read
// are looked for in a folder that does not exist, so the target reads none of the project's.
// A scenario is either refused with a message or loaded whole, and matching it ends in time
// linear in the stream; the seeds include inputs large enough to reach the patterns' bounds
// (their length and their groups' nesting), which libFuzzer then takes as its input size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/error.h"
#include "sim/run.h"
#include "sim/scenario_file.h"
#include "sim/serial_watch.h"
#include "sim/steps.h"

namespace {

void match(const sim::SerialPattern& pattern, std::string_view stream) {
  // A wait: the cursor over the stream in two pieces (a match may span them).
  sim::SerialCursor cursor;
  const size_t half = stream.size() / 2;
  cursor.feed(reinterpret_cast<const uint8_t*>(stream.data()), half);
  cursor.take(pattern);
  cursor.feed(reinterpret_cast<const uint8_t*>(stream.data() + half), stream.size() - half);
  while (cursor.take(pattern)) {
  }
  if (pattern.is_regex) return;
  // A fail-on text, fed a byte at a time and then whole.
  sim::SerialWatch bytewise("", {pattern.text});
  for (const char c : stream) bytewise.feed(reinterpret_cast<const uint8_t*>(&c), 1);
  sim::SerialWatch whole("", {pattern.text});
  whole.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view yaml = input.substr(0, nul);
  const std::string_view stream = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  try {
    const sim::Scenario s = sim::parse_scenario(std::string(yaml), "fuzz.yaml", "/nonexistent-fuzz");
    for (const auto& step : s.steps) {
      if (const auto* wait = dynamic_cast<const sim::WaitSerialStep*>(step.get())) match(wait->pattern(), stream);
      if (const auto* fail = dynamic_cast<const sim::FailOnStep*>(step.get())) match(fail->pattern(), stream);
    }
  } catch (const sim::UsageError&) {
  }
  return 0;
}
