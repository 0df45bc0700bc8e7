// The web view attached to a run: what the run shows goes to the server's feed, and what the
// page asks becomes the run's steps and controls (a set-input or host step posted as a command,
// so that it shows in --csv and --json like a scenario's step, as are a power cycle and the
// boot-loader touch; pause, resume and the pace).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/recorder.h"
#include "sim/run.h"
#include "web/command.h"
#include "web/feed.h"

namespace web {

// The page's controls reach the run at most once every kControlGapNs of virtual time: what
// comes faster waits, and a control of a kind already waiting replaces it (the latest value of
// a slider dragged quickly; one power cycle for several asked at once), so that what a tab
// sends, however fast, leaves the run with at most a step of each kind per gap. While the
// run is paused no time passes: what is sent then waits for it to go on, again the latest of
// each kind (after one batch at the instant it stopped).
constexpr uint64_t kControlGapNs = 10'000'000;

class WebRecorder : public sim::Recorder {
 public:
  // `run` outlives the recorder and the server the link is given to.
  explicit WebRecorder(sim::Run& run);

  // Feed to publish into; set before the run starts.
  void publish_to(Feed& feed) { feed_ = &feed; }
  // The controls this run offers, and how they reach it (called from the server's threads).
  RunLink link();

  void started(sim::Run& run) override;
  void serial(const uint8_t* data, size_t length, uint64_t now_ns) override;
  void frame(uint64_t now_ns) override;
  void cycle(uint64_t cycle, uint64_t now_ns) override;
  void step(const sim::StepEvent& event) override;
  void finished(const sim::RunResult& result) override;

 private:
  std::string post(const Command& command);
  // Simulation thread: the waiting controls to the run now, or at the end of the gap.
  void take_when_due();
  void take();
  void hand_over_soon();
  void publish_status(uint64_t now_ns);
  void publish_frame();
  void hand_over(uint64_t now_ns, bool at_once = false);

  // What the run shows goes to the feed at most about as often as a screen refreshes: drawing
  // the panel's picture for every frame alone would cost a run going flat out a quarter of its
  // time. The latest frame held back goes at the next hand-over, or when the run pauses or ends.
  using Clock = std::chrono::steady_clock;
  Clock::time_point handed_over_;
  bool frame_held_ = false;
  uint64_t frame_held_ns_ = 0;

  sim::Run& run_;
  Feed* feed_ = nullptr;
  RunStatus status_;                 // simulation thread
  std::atomic<bool> paused_{false};  // as last asked from the page
  std::atomic<double> ratio_{0.0};
  std::atomic<bool> ended_{false};   // the run is over: nothing more can reach it

  std::mutex waiting_mutex_;
  std::vector<Command> waiting_;  // one of each kind at most, in the order last sent
  bool take_asked_ = false;       // a take is on its way to the run (posted or scheduled)
  uint64_t taken_ns_ = 0;         // simulation thread: the instant of the last take
  bool taken_once_ = false;
  std::atomic<bool> hand_over_asked_{false};
};

// The page's host states as the run's host: reading, stops reading, port closed, unplugged.
sim::HostState host_of(HostState state);
HostState state_of(const sim::HostState& host);

}  // namespace web
