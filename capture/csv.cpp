// Report lines as CSV rows.
#include "capture/csv.h"

#include <cstdio>

namespace sim {

CsvRecorder::CsvRecorder(const std::string& path) : file_(path, "--csv") {
  file_.write(kHeader, std::char_traits<char>::length(kHeader));
}

void CsvRecorder::line(const Line& line, std::string_view, uint64_t now_ns) {
  if (line.kind != LineKind::report) return;
  const Report& r = line.report;
  char seconds[32];
  // Rounds to whole microseconds: 1234567 ns becomes 0.001235. Even the largest 64-bit time needs
  // only 18 characters, so the buffer cannot cut it short.
  std::snprintf(seconds, sizeof(seconds), "%.6f", static_cast<double>(now_ns) / 1e9);
  const std::string row =
      std::string(seconds) + "," + r.raw_text + "," + r.calibrated_text + "," + r.filtered_text + "," + r.volts_text + "," +
                          std::to_string(power_up_) + "\n";
  file_.write(row.data(), row.size());
}

// The file is committed only here, after the last row; a run that ends without this call leaves
// its rows uncommitted.
void CsvRecorder::finished(const RunResult&) { file_.commit(); }

}  // namespace sim
