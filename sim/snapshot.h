// What observers on other threads (a web view, a terminal) may see of a run: the simulation
// thread publishes a copy at every frame, serial line and step, and readers take the latest
// copy whenever they like. A slow reader misses pictures, never holds up virtual time.
#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capture/image.h"
#include "sim/recorder.h"
#include "sim/scenario.h"
#include "report/report_line.h"

namespace sim {

struct Snapshot {
  uint64_t version = 0;       // grows with every change published
  uint64_t now_ns = 0;        // virtual time of the latest change
  uint64_t cycles = 0;
  uint64_t frames = 0;        // frame transfers so far
  PanelImage screen;          // what the panel shows
  uint8_t contrast = 0;
  std::vector<std::string> serial;  // latest lines, oldest first (the unfinished one last)
  uint64_t serial_lines = 0;  // lines completed so far
  HostState host;
  std::string step;           // the step running now (empty when none)
  bool finished = false;      // the run is over
  std::string result;         // once finished: "passed", "failed: MESSAGE" or "interrupted"
};

class Snapshots : public Recorder {
 public:
  explicit Snapshots(size_t serial_lines = 16) : keep_lines_(serial_lines) {}

  // --- Any thread. ---
  Snapshot latest() const;
  // Waits until there is something newer than `version` (or the timeout passes); the latest.
  Snapshot wait_newer(uint64_t version, uint64_t timeout_ms) const;

  // --- The simulation thread (as a recorder). ---
  void started(Run& run) override;
  void serial(const uint8_t* data, size_t length, uint64_t now_ns) override;
  void frame(uint64_t now_ns) override;
  void cycle(uint64_t cycle, uint64_t now_ns) override;
  void step(const StepEvent& event) override;
  void finished(const RunResult& result) override;

 private:
  void publish(uint64_t now_ns);

  Run* run_ = nullptr;
  size_t keep_lines_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  uint64_t completed_ = 0;
  uint64_t frames_ = 0;
  uint64_t cycles_ = 0;
  std::string step_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Snapshot shared_;
};

}  // namespace sim
