// The report lines the host received, as CSV: one row per line with the virtual time at which
// its line end arrived, and the four values exactly as the device wrote them.
#pragma once

#include <string>

#include "capture/output_file.h"
#include "sim/recorder.h"

namespace sim {

class CsvRecorder : public Recorder {
 public:
  static constexpr const char* kHeader = "seconds,raw,calibrated,filtered,volts\n";
  explicit CsvRecorder(const std::string& path);
  void line(const Line& line, std::string_view text, uint64_t now_ns) override;
  void finished(const RunResult&) override;

 private:
  OutputFile file_;
};

}  // namespace sim
