// The device's serial stream read back into values: its report lines, its calibration line and
// its display-failure message, as a PC sees them.
//
// A line is accepted only in exactly the form the device writes it (labels byte for byte, plain
// decimal numbers with the device's number of decimals, counts in the converter's range), so a
// line cut short when the port was opened, garbled on the cable, or written by something else is
// recognised as unreadable instead of giving wrong values. Nothing here throws or stops on bad
// input: every line gets a kind, and a reader counts what it could not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim {

// The labels of the device's texts (UTF-8).
extern const char kCalibrationLabel[];      // "零点校准值: "
extern const char kDisplayFailureText[];    // "SSD1306初始化失败"

// The four values of one report line, each with the text the device wrote for it (so a CSV can
// carry them exactly as received).
struct Report {
  int raw = 0;          // 0..1023
  int calibrated = 0;   // 0..raw
  double filtered = 0;  // two decimals
  double volts = 0;     // four decimals
  std::string raw_text, calibrated_text, filtered_text, volts_text;
};

enum class LineKind { report, calibration, display_failure, unreadable };

struct Line {
  LineKind kind = LineKind::unreadable;
  Report report;                 // for a report line
  double calibration = 0;        // for the calibration line: the measured zero offset
  std::string calibration_text;  // as written, two decimals
};

// Reads one line, given without its LF; a CR at its end is dropped first.
Line parse_line(std::string_view text);

// Cuts a byte stream, arriving in chunks of any size, into lines at LF. A line is passed on
// without its line end (CR LF or a bare LF). A line that grows beyond kMaxLineBytes is passed on
// cut to that length once its LF arrives (a cut line never reads as valid), so memory stays
// bounded whatever the stream holds.
class LineSplitter {
 public:
  static constexpr size_t kMaxLineBytes = 512;

  void feed(const uint8_t* data, size_t length, const std::function<void(std::string_view line)>& on_line);
  // The start of a line whose end has not arrived yet.
  std::string_view pending() const { return line_; }
  // Forgets the unfinished line (the port was closed or the device went away).
  void drop_pending() { line_.clear(); }

 private:
  std::string line_;
};

struct StreamCounts {
  uint64_t lines = 0;             // every completed line
  uint64_t reports = 0;
  uint64_t calibrations = 0;
  uint64_t display_failures = 0;
  uint64_t unreadable = 0;        // neither of the device's texts (empty lines included)
};

// A splitter and the parser together, with counts of what arrived.
class ReportReader {
 public:
  using Sink = std::function<void(const Line& line, std::string_view text)>;

  // `on_line` (may be empty) is called for every completed line, with its text.
  void feed(const uint8_t* data, size_t length, const Sink& on_line);
  void drop_pending() { splitter_.drop_pending(); }
  const StreamCounts& counts() const { return counts_; }

 private:
  LineSplitter splitter_;
  StreamCounts counts_;
};

}  // namespace sim
