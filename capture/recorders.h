// Recorders of what a run shows, one output each: the serial bytes, the picture at the end
// (and its comparison with a reference), an animated GIF, a bus capture. Each opens its file
// when made (a bad path fails before the run) and writes it whole when the run is over.
#pragma once

#include <optional>
#include <string>

#include "capture/gif.h"
#include "capture/image.h"
#include "capture/output_file.h"
#include "capture/vcd.h"
#include "sim/recorder.h"

namespace sim {

// The bytes the host receives, byte for byte, into a file or standard output.
class SerialRecorder : public Recorder {
 public:
  SerialRecorder(const std::string& path, const std::string& what);  // a file, committed at the end
  SerialRecorder();                                                    // standard output, flushed at the end
  bool reads_lines() const override { return false; }
  void serial(const uint8_t* data, size_t length, uint64_t now_ns) override;
  bool takes_serial() const override { return !discards_; }
  void finished(const RunResult&) override;
  // The output is the null device (--serial /dev/null, or standard output sent there): the
  // bytes are not handed to it at all.
  bool discards() const { return discards_; }

 private:
  OutputFile file_;
  bool discards_ = false;
};

// The panel's picture at the end of the run: .pbm or .png in the look given.
class ScreenRecorder : public Recorder {
 public:
  ScreenRecorder(const std::string& path, bool pbm, const Look& look);
  bool reads_lines() const override { return false; }
  bool takes_serial() const override { return false; }
  void started(Run& run) override { run_ = &run; }
  void finished(const RunResult&) override;

 private:
  OutputFile file_;
  bool pbm_;
  Look look_;
  Run* run_ = nullptr;
};

// The picture at the end against a reference; a difference picture when they differ.
class CompareRecorder : public Recorder {
 public:
  // Reads the reference at once (throws UsageError).
  CompareRecorder(const std::string& reference, const std::string& diff_path, const Look& look);
  bool reads_lines() const override { return false; }
  bool takes_serial() const override { return false; }
  void started(Run& run) override { run_ = &run; }
  void finished(const RunResult&) override;
  int differing() const { return differing_; }

 private:
  PanelImage reference_;
  OutputFile diff_;
  Look look_;
  Run* run_ = nullptr;
  int differing_ = 0;
};

// An animated GIF of every frame the panel received.
class GifRecorder : public Recorder {
 public:
  GifRecorder(const std::string& path, const Look& look);
  bool reads_lines() const override { return false; }
  bool takes_serial() const override { return false; }
  void started(Run& run) override { run_ = &run; }
  void frame(uint64_t now_ns) override;
  void finished(const RunResult& result) override;

 private:
  OutputFile file_;
  GifWriter gif_;
  Run* run_ = nullptr;
};

// SCL and SDA as a Value Change Dump.
class VcdRecorder : public Recorder {
 public:
  VcdRecorder(const std::string& path, uint64_t from_ns, uint64_t to_ns);
  bool wants_bus() const override { return true; }
  bool reads_lines() const override { return false; }
  bool takes_serial() const override { return false; }
  void bus(const board::I2cTransaction& t) override { vcd_.add(t); }
  void finished(const RunResult& result) override;

 private:
  OutputFile file_;
  VcdWriter vcd_;
};

}  // namespace sim
