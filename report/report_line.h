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
#include <algorithm>
#include <cstdint>
#include <cstring>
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

  // `on_line(std::string_view)` for every completed line. A template, so the simulator's
  // per-chunk call builds no std::function (about ten chunks arrive a cycle).
  template <typename OnLine>
  void feed(const uint8_t* data, size_t length, OnLine&& on_line);
  void feed(const uint8_t* data, size_t length, const std::function<void(std::string_view line)>& on_line) {
    feed(data, length, [&](std::string_view line) {
      if (on_line) on_line(line);
    });
  }
  // The start of a line whose end has not arrived yet.
  std::string_view pending() const { return {line_, size_}; }
  // Forgets the unfinished line (the port was closed or the device went away).
  void drop_pending() { size_ = 0; }

 private:
  // The line so far, in place: it never grows beyond the limit, so a chunk costs one copy
  // and never an allocation.
  char line_[kMaxLineBytes];
  size_t size_ = 0;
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

  // `on_line(const Line&, std::string_view text)` for every completed line.
  template <typename OnLine>
  void feed(const uint8_t* data, size_t length, OnLine&& on_line);
  // The same; `on_line` may be empty.
  void feed(const uint8_t* data, size_t length, const Sink& on_line) {
    feed(data, length, [&](const Line& line, std::string_view text) {
      if (on_line) on_line(line, text);
    });
  }
  void drop_pending() { splitter_.drop_pending(); }
  const StreamCounts& counts() const { return counts_; }

 private:
  void count(const Line& line);

  LineSplitter splitter_;
  StreamCounts counts_;
};

template <typename OnLine>
void LineSplitter::feed(const uint8_t* data, size_t length, OnLine&& on_line) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + length;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    const size_t taken = std::min(kMaxLineBytes - size_, static_cast<size_t>(stop - p));
    std::memcpy(line_ + size_, p, taken);
    size_ += taken;
    if (!lf) return;
    std::string_view done(line_, size_);
    if (!done.empty() && done.back() == '\r' && size_ < kMaxLineBytes) done.remove_suffix(1);
    on_line(done);
    size_ = 0;
    p = lf + 1;
  }
}

template <typename OnLine>
void ReportReader::feed(const uint8_t* data, size_t length, OnLine&& on_line) {
  splitter_.feed(data, length, [&](std::string_view text) {
    const Line line = text.size() >= LineSplitter::kMaxLineBytes ? Line{} : parse_line(text);
    count(line);
    on_line(line, text);
  });
}

}  // namespace sim
