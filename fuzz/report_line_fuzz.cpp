// Fuzz target: the reader of the device's serial stream. The input arrives in chunks whose
// sizes come from the input itself; every line read as a report must hold what a report holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "report/report_line.h"

namespace {

void check(const sim::Line& line) {
  if (line.kind != sim::LineKind::report) return;
  const sim::Report& r = line.report;
  if (r.raw < 0 || r.raw > 1023 || r.calibrated < 0 || r.calibrated > r.raw) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(sim::parse_line(std::string_view(reinterpret_cast<const char*>(data), size)));
  sim::ReportReader reader;
  uint64_t lines = 0;
  size_t at = 0;
  while (at < size) {
    size_t chunk = 1 + data[at] % 97;
    if (chunk > size - at) chunk = size - at;
    reader.feed(data + at, chunk, [&](const sim::Line& line, std::string_view text) {
      ++lines;
      if (text.size() > sim::LineSplitter::kMaxLineBytes) __builtin_trap();
      check(line);
    });
    at += chunk;
  }
  const sim::StreamCounts& c = reader.counts();
  if (c.lines != lines || c.reports + c.calibrations + c.display_failures + c.unreadable != c.lines) __builtin_trap();
  return 0;
}
