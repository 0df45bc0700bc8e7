// Between the web view and the run.
#include "web/web_recorder.h"

#include "sim/error.h"
#include "sim/steps.h"

namespace web {

namespace {

// The cable pulled: the host steps of scenarios open and close the port of a PC that stays
// attached; opening it again plugs the cable back in.
class UnplugStep : public sim::Step {
 public:
  // Unplugging has no action among those `take()` gives to `sim::HostStep`, so it gets a step of
  // its own, whose kind is "host" as well.
  std::string kind() const override { return "host"; }
  std::string text() const override { return "host: unplug"; }
  sim::StepResult start(sim::Run& run) override {
    // Replaces the whole host state and finishes at once, without waiting for the firmware to
    // notice.
    run.set_host(host_of(HostState::unplugged));
    return sim::StepResult::ok();
  }
};

// Must match the start of a set-input step's text: `step()` cuts these 11 characters off to get
// the input.
constexpr const char* kSetInput = "set-input: ";
// Real time, not the run's virtual time.
constexpr auto kFramePeriod = std::chrono::milliseconds(15);

}  // namespace

// `state_of()` is the inverse and must be changed together with this. A closed port keeps its
// reading flag set, which `state_of()` ignores because it tests the port first.
sim::HostState host_of(HostState state) {
  switch (state) {
    case HostState::reading: return {true, true, true};
    case HostState::stops_reading: return {true, true, false};
    case HostState::closed: return {true, false, true};
    case HostState::unplugged: return {false, false, false};
  }
  return {};
}

HostState state_of(const sim::HostState& host) {
  if (!host.attached) return HostState::unplugged;
  if (!host.port_open) return HostState::closed;
  return host.reading ? HostState::reading : HostState::stops_reading;
}

// The status starts from the settings and the scenario, so the first one published is complete
// before any step has run.
WebRecorder::WebRecorder(sim::Run& run) : run_(run) {
  ratio_ = run.settings().realtime;
  status_.host_offered = !run.settings().serial_pty;
  status_.input = run.scenario().input;
}

RunLink WebRecorder::link() {
  RunLink link;
  link.offered = {Command::Kind::input, Command::Kind::pause, Command::Kind::resume, Command::Kind::ratio,
                  Command::Kind::power_cycle};
  // With a pseudo-terminal the host is whoever holds it open: it sets the port, and touches it.
  if (!run_.settings().serial_pty) link.offered.insert({Command::Kind::host, Command::Kind::usb_touch_1200});
  // The link holds a bare pointer to this recorder, so the recorder must outlive every use of the
  // link.
  link.post = [this](const Command& command) { return post(command); };
  return link;
}

// Returns an empty string when the command is accepted, otherwise the reason for the page. Pause,
// resume and ratio act at once from the calling thread; the other kinds wait in `waiting_` for
// `take()`.
std::string WebRecorder::post(const Command& command) {
  if (ended_) return "the run has ended";
  switch (command.kind) {
    case Command::Kind::pause:
      paused_ = true;
      run_.pause();
      break;
    case Command::Kind::resume:
      paused_ = false;
      run_.resume();
      break;
    case Command::Kind::ratio:
      ratio_ = command.ratio;
      run_.set_realtime(command.ratio);
      break;
    default: {
      // Checked here, where the page can be told; carried out when the run takes it.
      if (command.kind == Command::Kind::input) {
        try {
          // Built only for the exception its constructor throws on bad input; `take()` builds the
          // step that runs.
          const sim::SetInputStep check(command.input, "");
        } catch (const sim::UsageError& e) {
          return e.what();
        }
      }
      bool ask = false;
      {
        std::lock_guard<std::mutex> lock(waiting_mutex_);
        // A replaced command moves to the back: with input A and host waiting, input B leaves
        // host, then input B.
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
          if (it->kind == command.kind) {
            waiting_.erase(it);
            break;
          }
        waiting_.push_back(command);
        // Decided under the same lock as the insertion, so a command is either in the batch being
        // taken or asks for a new take.
        ask = !take_asked_;
        take_asked_ = true;
      }
      if (ask) run_.post([this](sim::Run&) { take_when_due(); });
      return "";
    }
  }
  // The page sees the change in the next status, also while the run is paused.
  hand_over_soon();
  return "";
}

// With a last take at 50 ms, a command arriving at 53 ms is taken at 60 ms, and one at 60 ms or
// later immediately. `taken_once_` keeps the initial zero from counting as a take at time 0.
void WebRecorder::take_when_due() {
  const uint64_t now = run_.now_ns();
  if (!taken_once_ || now >= taken_ns_ + kControlGapNs) return take();
  run_.clock().schedule(taken_ns_ + kControlGapNs, [this] { take(); });
}

void WebRecorder::take() {
  std::vector<Command> batch;
  {
    std::lock_guard<std::mutex> lock(waiting_mutex_);
    // Emptying the list and clearing the flag under one lock lets the next command ask for its own
    // take.
    batch.swap(waiting_);
    take_asked_ = false;
  }
  taken_ns_ = run_.now_ns();
  taken_once_ = true;
  if (ended_) return;
  const auto host = [](sim::HostStep::Action action) { return std::make_unique<sim::HostStep>(action); };
  for (const Command& command : batch) {
    switch (command.kind) {
      case Command::Kind::input:
        run_.post(std::make_unique<sim::SetInputStep>(command.input, ""));
        break;
      case Command::Kind::host:
        switch (command.host) {
          case HostState::reading: run_.post(host(sim::HostStep::Action::open)); break;
          case HostState::stops_reading: run_.post(host(sim::HostStep::Action::stop_reading)); break;
          case HostState::closed: run_.post(host(sim::HostStep::Action::close)); break;
          case HostState::unplugged: run_.post(std::make_unique<UnplugStep>()); break;
        }
        break;
      case Command::Kind::power_cycle:
        run_.post(std::make_unique<sim::PowerCycleStep>(sim::PowerCycleStep::kDefaultOffNs, false));
        break;
      case Command::Kind::usb_touch_1200:
        run_.post(std::make_unique<sim::TouchStep>(false));
        break;
      default:
        break;
    }
  }
  hand_over_soon();
}

void WebRecorder::hand_over_soon() {
  // One hand-over on its way at a time, however many controls came.
  if (hand_over_asked_.exchange(true)) return;
  run_.post([this](sim::Run& run) {
    // Cleared before the hand-over, so a control arriving while it is under way asks for another
    // one.
    hand_over_asked_ = false;
    hand_over(run.now_ns(), true);
  });
}

void WebRecorder::started(sim::Run&) { publish_status(0); }

void WebRecorder::serial(const uint8_t* data, size_t length, uint64_t now_ns) {
  if (feed_ && feed_->serial(data, length, now_ns)) hand_over(now_ns);
}

void WebRecorder::frame(uint64_t now_ns) {
  // Counts frames that are never drawn too: of three within one period only the last is published,
  // with the count including all three.
  ++status_.frames;
  frame_held_ = true;
  frame_held_ns_ = now_ns;
  hand_over(now_ns);
}

void WebRecorder::cycle(uint64_t cycle, uint64_t now_ns) {
  status_.cycles = cycle;
  hand_over(now_ns);
}

void WebRecorder::hand_over(uint64_t now_ns, bool at_once) {
  if (!feed_) return;
  const Clock::time_point now = Clock::now();
  // What is skipped here is not lost: the held frame and the status fields stay for the next call.
  if (!at_once && now - handed_over_ < kFramePeriod) return;
  handed_over_ = now;
  if (frame_held_)
    publish_frame();  // with the lines before it
  else
    feed_->flush();
  publish_status(now_ns);
}

void WebRecorder::publish_frame() {
  frame_held_ = false;
  feed_->frame(run_.screen(), run_.simulation().panel().contrast(), frame_held_ns_, status_.frames);
}

void WebRecorder::step(const sim::StepEvent& event) {
  // Keeps the status's input as scenario steps and the page's commands change it.
  if (event.kind != sim::StepEvent::passed || !event.step || event.step->kind() != "set-input") return;
  const std::string text = event.step->text();
  // For "set-input: abc" the status gets "abc"; a text without the prefix leaves the input as it
  // was.
  if (text.compare(0, std::char_traits<char>::length(kSetInput), kSetInput) == 0)
    status_.input = text.substr(std::char_traits<char>::length(kSetInput));
}

void WebRecorder::finished(const sim::RunResult& result) {
  // Set first, so that `post()` refuses commands from here on; the forced hand-over then delivers
  // the last held frame and the final status.
  ended_ = true;
  status_.ended = true;
  hand_over(result.report.end_ns, true);
}

void WebRecorder::publish_status(uint64_t now_ns) {
  if (!feed_) return;
  status_.now_ns = now_ns;
  // Page threads write these two atomics; the rest of the status belongs to the simulation thread.
  status_.paused = paused_;
  status_.ratio = ratio_;
  if (status_.host_offered) status_.host = state_of(run_.host());
  feed_->status(status_);
}

}  // namespace web
