// Fuzz target: the --input source texts and the csv and counts files. The first byte picks
// what the rest is: a SOURCE text (those that name files are left out: the target reads no
// files), a csv file's content or a counts file's content. A source that is built is sampled
// across the first minutes of a run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "board/adc.h"
#include "board/clock.h"
#include "sim/error.h"
#include "sim/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<board::AdcSource> source;
  try {
    switch (data[0] % 3) {
      case 0:
        if (!sim::input_file_of(text).empty()) return 0;
        source = sim::make_input(text, "--input", "", {});
        break;
      case 1: source = sim::csv_input(text, "fuzz.csv"); break;
      default: source = sim::counts_input(text, "fuzz.txt"); break;
    }
  } catch (const sim::UsageError&) {
    return 0;  // refused with a message: what a bad input should get
  }
  for (uint64_t t = 0; t < 300 * board::kNsPerSecond; t += 7 * board::kNsPerSecond + 12345) {
    const uint16_t code = source->convert(t);
    if (code > 4095) __builtin_trap();
  }
  return 0;
}
