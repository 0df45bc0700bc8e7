// Publishing a run's state for other threads.
#include "sim/snapshot.h"

#include <chrono>

#include "sim/run.h"

namespace sim {

// Keeps one shared copy of the run's state behind a mutex for reader threads. The recorder
// callbacks update counters and lines without the lock, then publish builds a whole new copy,
// takes the lock to number it and move it in, and wakes the waiters. started has to come first,
// since publish reads the run through run_.
Snapshot Snapshots::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shared_;
}

Snapshot Snapshots::wait_newer(uint64_t version, uint64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // A finished run ends the wait at once even when nothing newer exists, so a polling reader has
  // to check finished itself.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return shared_.version > version || shared_.finished; });
  return shared_;
}

void Snapshots::publish(uint64_t now_ns) {
  Snapshot next;
  next.now_ns = now_ns;
  next.cycles = cycles_;
  next.frames = frames_;
  next.screen = run_->screen();
  next.contrast = run_->simulation().panel().contrast();
  next.serial.assign(lines_.begin(), lines_.end());
  if (!splitter_.pending().empty()) next.serial.emplace_back(splitter_.pending());
  next.serial_lines = completed_;
  next.host = run_->host();
  next.step = step_;
  std::lock_guard<std::mutex> lock(mutex_);
  next.version = shared_.version + 1;
  shared_ = std::move(next);
  changed_.notify_all();
}

void Snapshots::started(Run& run) {
  run_ = &run;
  publish(0);
}

void Snapshots::serial(const uint8_t* data, size_t length, uint64_t now_ns) {
  const uint64_t before = completed_;
  splitter_.feed(data, length, [&](std::string_view line) {
    ++completed_;
    lines_.emplace_back(line);
    if (lines_.size() > keep_lines_) lines_.pop_front();
  });
  // A chunk completing three lines publishes once; one completing none waits for the next publish.
  if (completed_ != before) publish(now_ns);
}

void Snapshots::frame(uint64_t now_ns) {
  ++frames_;
  publish(now_ns);
}

void Snapshots::cycle(uint64_t cycle, uint64_t) { cycles_ = cycle; }

void Snapshots::step(const StepEvent& event) {
  if (event.command || event.timed) return publish(event.at_ns);
  step_ = event.kind == StepEvent::started ? event.step->text() : "";
  publish(event.at_ns);
}

void Snapshots::finished(const RunResult& result) {
  // Has to precede setting the flag: publish replaces all of shared_, which would clear finished
  // and result.
  publish(result.report.end_ns);
  std::lock_guard<std::mutex> lock(mutex_);
  shared_.finished = true;
  shared_.result = result.end == End::interrupted ? "interrupted"
                   : result.passed()               ? "passed"
                                                   : "failed: " + result.failure;
  ++shared_.version;
  changed_.notify_all();
}

}  // namespace sim
