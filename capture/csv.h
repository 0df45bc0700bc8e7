// The report lines the host received, as CSV: one row per line with the virtual time at which
// its line end arrived, the four values exactly as the device wrote them, and the power-up
// the line belongs to (1 for the first, 2 after the first power cycle, ...).
#pragma once

#include <string>

#include "capture/output_file.h"
#include "sim/recorder.h"

namespace sim {

class CsvRecorder : public Recorder {
 public:
  static constexpr const char* kHeader = "seconds,raw,calibrated,filtered,volts,power_up\n";
  explicit CsvRecorder(const std::string& path);
  void line(const Line& line, std::string_view text, uint64_t now_ns) override;
  void power_up(uint64_t) override { ++power_up_; }
  void finished(const RunResult&) override;

 private:
  OutputFile file_;
  unsigned power_up_ = 1;
};

}  // namespace sim
