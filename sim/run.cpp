// The scenario engine: steps as events on the virtual clock.
#include "sim/run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sim/error.h"

namespace sim {

std::string Where::text() const {
  if (file.empty()) return flag;
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

StepResult Step::at_limit(Run& run) {
  if (run.scenario().limits_end_normally) return StepResult::ok();
  return StepResult::fail("still waiting when " + run.limit_reached());
}

const char* end_name(End end) {
  switch (end) {
    case End::steps_done: return "steps-done";
    case End::time_limit: return "time-limit";
    case End::cycle_limit: return "cycle-limit";
    case End::stalled: return "stalled";
    case End::step_failed: return "step-failed";
    case End::interrupted: return "interrupted";
    case End::output_failed: return "output-failed";
    case End::boot_loader: return "boot-loader";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// The serial stream as waits see it.

void SerialCursor::feed(const uint8_t* data, size_t length) {
  fed_ += length;
  kept_.append(reinterpret_cast<const char*>(data), length);
  if (kept_.size() > kMaxKept) {
    // Down to half at once, so a long stream without a match costs one move per half.
    const size_t drop = kept_.size() - kMaxKept / 2;
    kept_.erase(0, drop);
    scanned_ = scanned_ > drop ? scanned_ - drop : 0;
  }
}

void SerialCursor::begin() { scanned_ = 0; }

bool SerialCursor::take(const SerialPattern& pattern) {
  if (!pattern.is_regex) {
    const size_t at = kept_.find(pattern.text, scanned_);
    if (at == std::string::npos) {
      // A match may still begin in the last bytes.
      const size_t keep = pattern.text.size() - 1;
      scanned_ = kept_.size() > keep ? std::max(scanned_, kept_.size() - keep) : scanned_;
      return false;
    }
    kept_.erase(0, at + pattern.text.size());
    scanned_ = 0;
    match_end_ = fed_ - kept_.size();
    return true;
  }
  // Whole lines only: from the cursor to each LF.
  for (;;) {
    const size_t lf = kept_.find('\n', scanned_);
    if (lf == std::string::npos) return false;
    size_t end = lf;
    if (end > scanned_ && kept_[end - 1] == '\r') --end;
    const size_t length = std::min(end - scanned_, LineSplitter::kMaxLineBytes);
    const bool match = pattern.matches_line(std::string_view(kept_).substr(scanned_, length));
    if (match) {
      kept_.erase(0, lf + 1);
      scanned_ = 0;
      match_end_ = fed_ - kept_.size();
      return true;
    }
    scanned_ = lf + 1;
  }
}

// ---------------------------------------------------------------------------------------------

struct Run::Posted {
  std::unique_ptr<Step> step;
  std::function<void(Run&)> control;
};

namespace {

Wiring wiring_of(const Scenario& s, const RunSettings& settings) {
  Wiring w;
  w.input = s.input;
  w.input_dir = s.input_dir;
  w.host = s.host;
  w.serial_pty = settings.serial_pty;
  w.no_panel = s.no_panel;
  w.no_display_memory = s.no_display_memory;
  w.chip_id = settings.chip_id;
  w.pty_link = settings.pty_link;
  w.wait_for_host = settings.wait_for_host;
  w.adc = s.adc;
  w.adc_seed = s.adc_seed;
  return w;
}

Simulation make_simulation(const Scenario& s, const RunSettings& settings) {
  try {
    return Simulation(wiring_of(s, settings));
  } catch (const UsageError& e) {
    // A scenario file names where its input was written.
    if (s.file.empty()) throw;
    throw UsageError(s.input_where.text() + ": " + e.what());
  }
}

}  // namespace

Run::Run(Scenario scenario, const RunSettings& settings)
    : scenario_(std::move(scenario)), settings_(settings), sim_(make_simulation(scenario_, settings_)) {
  // What the steps write is opened now: a bad path fails before power-up, naming the step.
  const auto prepare = [this](Step& step) {
    try {
      step.prepare(*this);
    } catch (const UsageError& e) {
      if (step.where.file.empty()) throw;
      throw UsageError(step.where.text() + ": " + e.what());
    }
  };
  for (auto& step : scenario_.steps) prepare(*step);
  for (auto& timed : scenario_.timed) prepare(*timed.step);
  for (size_t i = 0; i < scenario_.steps.size(); ++i)
    if (dynamic_cast<const WaitSerialStep*>(scenario_.steps[i].get())) serial_waits_end_ = i + 1;
  for (const auto& step : scenario_.steps) keep_tail_ = keep_tail_ || dynamic_cast<const FailOnStep*>(step.get());
  // The time spent waiting for a client is not caught up (the pacer would also tell it as
  // wall time the run did not spend running; this says so exactly).
  if (settings_.realtime > 0) pacer_.emplace(settings_.realtime);
  if (PtyHost* pty = sim_.pty())
    pty->on_waited([this] {
      if (pacer_) pacer_->restart();
    });
  sim_.on_power_up([this](uint64_t now_ns) { on_power_up(now_ns); });
  sim_.set_power_up_ahead([this] { return power_up_ahead(); });
}

void Run::on_power_up(uint64_t now_ns) {
  // A line cut off by the power loss is not continued by the new start's first line.
  reader_.drop_pending();
  for (Recorder* r : recorders_) r->power_up(now_ns);
}

bool Run::power_up_ahead() {
  const auto powers_up = [](const Step& step) { return step.kind() == "power-cycle"; };
  for (size_t i = current_; i < scenario_.steps.size(); ++i)
    if (powers_up(*scenario_.steps[i])) return true;
  for (const TimedStep& timed : scenario_.timed)
    if (timed.at_ns > sim_.hw().clock().now_ns() && powers_up(*timed.step)) return true;
  return false;
}

Run::~Run() = default;

void Run::attach(Recorder& recorder) { recorders_.push_back(&recorder); }

void Run::keep_reports(size_t n) {
  keep_reports_ = std::max(keep_reports_, n);
  read_back_ = true;  // (a step asks this as it is prepared, before the run)
  update_serial_extras();
}

void Run::set_host(const HostState& state) {
  // A closed port forgets the line it was receiving: the next session starts afresh.
  if (!(state.attached && state.port_open)) reader_.drop_pending();
  sim_.host().set_state(state);
}

void Run::set_timer(uint64_t at_ns) {
  const uint64_t generation = timer_generation_;
  clock().schedule(at_ns, [this, generation] {
    if (generation == timer_generation_ && current_waiting_) wake(Wake::timer);
  });
}

void Run::add_watch(const SerialPattern& pattern, const Step* step) {
  watches_.push_back(Watch{pattern, step, SerialWatch("", pattern.is_regex ? std::vector<std::string>{}
                                                                            : std::vector<std::string>{pattern.text})});
  update_serial_plain();
  if (serial_wake_ && keep_tail_) look_back(watches_.back());
}

void Run::look_back(Watch& watch) {
  const uint64_t tail_begin = tail_end_ - tail_.size();
  const uint64_t match_end = cursor_.match_end();
  if (match_end == 0 || match_end <= tail_begin) return;
  if (!watch.pattern.is_regex) {
    // From where a text that ends on the wait's last byte would begin.
    const size_t length = watch.pattern.text.size();
    const uint64_t from = std::max(tail_begin, match_end >= length ? match_end - length : 0);
    const std::string_view window = std::string_view(tail_).substr(static_cast<size_t>(from - tail_begin));
    if (watch.text.feed(reinterpret_cast<const uint8_t*>(window.data()), window.size()) ==
        SerialWatch::Verdict::failed)
      watch_failed(watch);
    return;
  }
  // Every line that ends on the wait's last byte or after it, as far as the stream has come.
  const std::string_view seen = tail_;
  size_t lf = seen.find('\n', static_cast<size_t>(match_end - 1 - tail_begin));
  while (lf != std::string_view::npos) {
    const size_t before = lf == 0 ? std::string_view::npos : seen.rfind('\n', lf - 1);
    const size_t begin = before == std::string_view::npos ? 0 : before + 1;
    size_t end = lf;
    if (end > begin && seen[end - 1] == '\r') --end;
    if (watch.pattern.matches_line(seen.substr(begin, std::min(end - begin, LineSplitter::kMaxLineBytes))))
      watch_failed(watch);
    lf = seen.find('\n', lf + 1);
  }
}

std::string Run::failure_message(const Step& step, const std::string& what, uint64_t at_ns) const {
  if (step.where.file.empty()) return what;
  char at[64];
  std::snprintf(at, sizeof(at), ", at %.3f s of virtual time", static_cast<double>(at_ns) / 1e9);
  return step.where.file + ":" + std::to_string(step.where.line) + ": " + step.kind() + ": " + what + at;
}

void Run::emit(StepEvent::Kind kind, const Step& step, bool command, bool timed, const std::string& message) {
  StepEvent event;
  event.kind = kind;
  event.step = &step;
  event.at_ns = sim_.hw().clock().now_ns();
  event.command = command;
  event.timed = timed;
  event.message = message;
  tell([&](Recorder& r) { r.step(event); });
}

template <typename F>
void Run::tell(F&& f) {
  tell(recorders_, std::forward<F>(f));
}

template <typename F>
void Run::tell(const std::vector<Recorder*>& to, F&& f) {
  for (Recorder* r : to) {
    try {
      f(*r);
    } catch (const board::Stop&) {
      // An output that cannot take more ends the run here; its commit says why. A write that
      // a signal cut short (one blocked on a reader that stopped reading) is that signal's end.
      if (!end_) end_ = settings_.stop_on_interrupt && interrupted() ? End::interrupted : End::output_failed;
      throw;
    }
  }
}

void Run::end(End why) {
  end_ = why;
  throw board::Stop{};  // the runner catches it: the run ends at this instant
}

void Run::fail(const Step& step, const StepResult& result) {
  RunResult failure;
  failure.status = result.status;
  failure.failed_step = &step;
  failure.what = result.what;
  failure.failed_ns = sim_.hw().clock().now_ns();
  failure.failure = failure_message(step, result.what, failure.failed_ns);
  failure_ = failure;
}

bool Run::settle(Step& step, const StepResult& result, bool command, bool timed) {
  switch (result.state) {
    case StepResult::done:
      emit(StepEvent::passed, step, command, timed);
      return true;
    case StepResult::waiting:
      return true;
    case StepResult::failed:
      fail(step, result);
      emit(StepEvent::failed, step, command, timed, failure_->failure);
      end(End::step_failed);
  }
  return true;
}

void Run::run_instant(Step& step, bool command, bool timed) {
  emit(StepEvent::started, step, command, timed);
  StepResult result = step.start(*this);
  if (result.state == StepResult::waiting) result = StepResult::fail("cannot wait here");
  settle(step, result, command, timed);
}

void Run::advance_steps() {
  if (advancing_) return;
  advancing_ = true;
  while (current_ < scenario_.steps.size()) {
    Step& step = *scenario_.steps[current_];
    if (current_waiting_) break;
    ++timer_generation_;
    cursor_.begin();
    emit(StepEvent::started, step, false, false);
    const StepResult result = step.start(*this);
    settle(step, result, false, false);  // a failure ends the run here
    current_waiting_ = result.state == StepResult::waiting;
    if (current_waiting_) break;
    ++current_;
  }
  update_serial_plain();
  advancing_ = false;
  if (current_ >= scenario_.steps.size() && !scenario_.run_to_limit) end(End::steps_done);
}

void Run::resume_current(Wake why) {
  if (current_ >= scenario_.steps.size()) return;
  Step& step = *scenario_.steps[current_];
  const StepResult result = step.resume(*this, why);
  if (result.state == StepResult::waiting) return;
  current_waiting_ = false;
  settle(step, result, false, false);
  ++current_;
  update_serial_plain();
  advance_steps();
}

// Once a chunk, in line in the chunk's path.
inline void Run::process_serial(const uint8_t* data, size_t length) {
  // Only a wait-serial step reads the cursor: once the last of them is over, what arrives
  // would be kept for nobody.
  if (current_ < serial_waits_end_) cursor_.feed(data, length);
  if (read_back_) {
    reader_.feed(data, length, [this](const Line& line, std::string_view text) { on_line(line, text); });
  } else {
    count_lines(data, length);  // nobody reads the lines: they are only counted
  }
  serial_wake_ = true;
  wake(Wake::serial);
  serial_wake_ = false;
}

inline void Run::count_lines(const uint8_t* data, size_t length) {
  const uint8_t* const end = data + length;
  for (const uint8_t* p = data; p < end; ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!p) break;
    ++lines_counted_;
  }
}

inline void Run::on_serial(const uint8_t* data, size_t length) {
  totals_.serial_bytes += length;
  // What a plain run does with each chunk: the rest would find nothing to do.
  if (serial_counted_only())
    count_lines(data, length);
  else
    on_serial_any(data, length);
}

void Run::serial_arrived(void* run, const uint8_t* data, size_t length) {
  static_cast<Run*>(run)->on_serial(data, length);
}

void Run::on_serial_any(const uint8_t* data, size_t length) {
  const uint64_t now = sim_.hw().clock().now_ns();
  if (keep_tail_) {
    tail_.append(reinterpret_cast<const char*>(data), length);
    tail_end_ += length;
    if (tail_.size() > 2 * kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
  tell(serial_recorders_, [&](Recorder& r) { r.serial(data, length, now); });
  if (!watches_.empty()) watch_texts(data, length);
  process_serial(data, length);
}

void Run::watch_texts(const uint8_t* data, size_t length) {
  // A fail-on text cuts the chunk where it ends: what arrived before it still counts (a wait
  // that matches earlier passes first; a tie goes to the failure).
  const Watch* tripped = nullptr;
  size_t upto = length;
  for (Watch& w : watches_)
    if (!w.pattern.is_regex && w.text.feed(data, length) == SerialWatch::Verdict::failed &&
        w.text.decided_after() <= upto) {
      if (!tripped || w.text.decided_after() < upto) tripped = &w;
      upto = w.text.decided_after();
    }
  if (tripped) {
    process_serial(data, upto - 1);
    watch_failed(*tripped);  // ends the run here
  }
}

void Run::on_line(const Line& line, std::string_view text) {
  const uint64_t now = sim_.hw().clock().now_ns();
  if (line.kind == LineKind::report) {
    const Report& r = line.report;
    if (reader_.counts().reports == 1) totals_.volts_min = totals_.volts_max = r.volts;  // the first
    totals_.volts_min = std::min(totals_.volts_min, r.volts);
    totals_.volts_max = std::max(totals_.volts_max, r.volts);
    totals_.volts_sum += r.volts;
    totals_.volts_last = r.volts;
    recent_.push_back(r);
    while (recent_.size() > keep_reports_) recent_.pop_front();
  } else if (line.kind == LineKind::calibration) {
    totals_.calibration = line.calibration;
    totals_.calibration_text = line.calibration_text;
  }
  tell([&](Recorder& r) { r.line(line, text, now); });
  for (Watch& w : watches_)
    if (w.pattern.is_regex && w.pattern.matches_line(text)) watch_failed(w);
}

void Run::watch_failed(const Watch& watch) {
  std::string what;
  if (!watch.step->where.flag.empty()) {
    char at[48];
    std::snprintf(at, sizeof(at), " seen at %.3f s", static_cast<double>(now_ns()) / 1e9);
    what = watch.step->where.flag + " '" + watch.pattern.text + "'" + at;
  } else {
    what = watch.pattern.is_regex ? "a line matching " + watch.pattern.describe() + " arrived"
                                  : watch.pattern.describe() + " arrived";
  }
  settle(const_cast<Step&>(*watch.step), StepResult::fail(what), false, false);
}

void Run::on_cycle(uint64_t cycle, uint64_t now_ns) {
  cycles_ = cycle;
  last_cycle_ns_ = now_ns;
  tell([&](Recorder& r) { r.cycle(cycle, now_ns); });
  wake(Wake::cycle);
}

void Run::arm_stall_watch(uint64_t at_ns) {
  clock().schedule(at_ns, [this] {
    const uint64_t due = last_cycle_ns_ + scenario_.stall_ns;
    if (now_ns() >= due) end(End::stalled);
    arm_stall_watch(due);
  });
}

void Run::enqueue(std::unique_ptr<Posted> posted) {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back(std::move(posted));
  has_posted_.store(true, std::memory_order_release);
  requested_.store(true, std::memory_order_release);
  wakeup_.notify_all();
}

bool Run::post(std::unique_ptr<Step> step) {
  if (!step || !step->instant()) return false;
  auto posted = std::make_unique<Posted>();
  posted->step = std::move(step);
  enqueue(std::move(posted));
  return true;
}

void Run::post(std::function<void(Run&)> control) {
  auto posted = std::make_unique<Posted>();
  posted->control = std::move(control);
  enqueue(std::move(posted));
}

void Run::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_.store(true, std::memory_order_release);
  requested_.store(true, std::memory_order_release);
  wakeup_.notify_all();
}

void Run::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_.store(false, std::memory_order_release);
  wakeup_.notify_all();
}

void Run::set_realtime(double ratio) {
  std::lock_guard<std::mutex> lock(mutex_);
  new_ratio_ = ratio;
  ratio_changed_.store(true, std::memory_order_release);
  requested_.store(true, std::memory_order_release);
  wakeup_.notify_all();
}

void Run::drain_posted() {
  for (;;) {
    std::unique_ptr<Posted> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (posted_.empty()) {
        has_posted_.store(false, std::memory_order_release);
        return;
      }
      next = std::move(posted_.front());
      posted_.pop_front();
    }
    if (next->step) {
      commands_.push_back(std::move(next->step));
      Step& step = *commands_.back();
      try {
        step.prepare(*this);
      } catch (const UsageError& e) {
        emit(StepEvent::started, step, true, false);
        emit(StepEvent::failed, step, true, false, e.what());
        continue;  // a command that cannot be carried out is refused, the run goes on
      }
      run_instant(step, true, false);
    } else if (next->control) {
      next->control(*this);
    }
  }
}

inline void Run::on_time_moved(uint64_t now_ns) {
  // Called whenever virtual time moves (a few times a cycle). Unless another thread asked for
  // something, the run is paced or Ctrl-C is to be looked at now, a move only counts down to
  // that look: on_time_moved_any would do nothing else.
  if (requested_.load(std::memory_order_acquire) || pacer_ ||
      (settings_.stop_on_interrupt && moves_to_interrupt_look_ == 1))
    return on_time_moved_any(now_ns);
  if (settings_.stop_on_interrupt) --moves_to_interrupt_look_;
}

void Run::time_moved(void* run, uint64_t now_ns) { static_cast<Run*>(run)->on_time_moved(now_ns); }

void Run::on_time_moved_any(uint64_t now_ns) {
  // What other threads asked for is looked at out of line, only when one of them asked.
  if (requested_.load(std::memory_order_acquire)) take_requests();
  if (pacer_) pace(now_ns);
  if (settings_.stop_on_interrupt && --moves_to_interrupt_look_ == 0) {
    moves_to_interrupt_look_ = kMovesPerInterruptLook;
    if (interrupted()) end(End::interrupted);
  }
}

void Run::pace(uint64_t now_ns) {
  // In slices, however long the wait (at a ratio of 0.01 a pause of 50 ms is 5 s of wall
  // time): a pause, a new ratio, posted work and Ctrl-C are seen within one slice.
  while (pacer_ && !pacer_->wait(now_ns)) {
    if (requested_.load(std::memory_order_acquire)) take_requests();
    if (settings_.stop_on_interrupt && interrupted()) end(End::interrupted);
  }
  moves_to_interrupt_look_ = 1;  // a signal that came during the wait is seen at once
}

void Run::take_requests() {
  // Cleared before looking (and synchronised with the latest request): one made from now on
  // sets it again and is seen the next time virtual time moves.
  requested_.exchange(false, std::memory_order_acq_rel);
  if (ratio_changed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mutex_);
    ratio_changed_.store(false, std::memory_order_release);
    if (new_ratio_ <= 0)
      pacer_.reset();
    else if (pacer_)
      pacer_->set_ratio(new_ratio_);  // the rest of a wait under way goes at the new ratio
    else
      pacer_.emplace(new_ratio_);
  }
  if (has_posted_.load(std::memory_order_acquire)) drain_posted();
  if (paused_.load(std::memory_order_acquire)) {
    if (pacer_) pacer_->hold();  // the wall clock goes on while paused: not to be caught up
    while (paused_.load(std::memory_order_acquire)) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wakeup_.wait_for(lock, std::chrono::nanoseconds(Pacer::kSliceNs), [this] {
          return !paused_.load(std::memory_order_acquire) || has_posted_.load(std::memory_order_acquire);
        });
      }
      if (has_posted_.load(std::memory_order_acquire)) drain_posted();
      if (settings_.stop_on_interrupt && interrupted()) break;
    }
    moves_to_interrupt_look_ = 1;  // an interrupt that ended the pause ends the run at once
    if (pacer_) pacer_->release();
  }
}

RunResult Run::execute() {
  if (executed_) throw std::logic_error("a run executes once");
  executed_ = true;
  for (Recorder* r : recorders_) r->started(*this);
  // The lines are parsed if anything reads them: a recorder, an expect-report step (it said so
  // as it was prepared) or a fail-on step's pattern for whole lines.
  for (Recorder* r : recorders_) read_back_ = read_back_ || r->reads_lines();
  for (Recorder* r : recorders_)
    if (r->takes_serial()) serial_recorders_.push_back(r);
  const auto matches_lines = [](const Step& step) {
    const auto* fail_on = dynamic_cast<const FailOnStep*>(&step);
    return fail_on && fail_on->pattern().is_regex;
  };
  for (const auto& step : scenario_.steps) read_back_ = read_back_ || matches_lines(*step);
  for (const auto& timed : scenario_.timed) read_back_ = read_back_ || matches_lines(*timed.step);
  update_serial_extras();
  bool bus = false;
  for (Recorder* r : recorders_) bus = bus || r->wants_bus();
  if (bus)
    sim_.hw().i2c().set_observer([this](const board::I2cTransaction& t) {
      tell([&](Recorder& r) {
        if (r.wants_bus()) r.bus(t);
      });
    });
  sim_.on_serial(&Run::serial_arrived, this);
  sim_.add_frame_listener([this](uint64_t now) {
    ++totals_.frames;
    tell([&](Recorder& r) { r.frame(now); });
  });
  board::Clock& clock = this->clock();
  clock.set_pacer(&Run::time_moved, this);

  // The steps begin at power-up, in the first instant the board runs.
  clock.schedule(0, [this] { advance_steps(); });
  for (auto& timed : scenario_.timed) {
    Step* step = timed.step.get();
    clock.schedule(timed.at_ns, [this, step] { run_instant(*step, false, true); });
  }
  if (scenario_.timeout_ns == board::kNever) arm_stall_watch(scenario_.stall_ns);

  platform::RunLimits limits;
  limits.stop_at_ns = scenario_.timeout_ns;
  limits.max_cycles = scenario_.max_cycles;
  RunResult result;
  result.power = sim_.run(limits, [this](uint64_t cycle, uint64_t now) { on_cycle(cycle, now); });
  result.report = result.power.combined();
  clock.set_pacer(nullptr, nullptr);
  // In the boot loader at the end: nothing of the scenario could go on.
  if (!failure_ && result.power.ended_in_boot_loader) end_ = End::boot_loader;

  if (!failure_ && (!end_ || *end_ == End::stalled)) {
    // A limit ended the run: a step still waiting decides whether that is a failure.
    if (!end_)
      end_ = scenario_.max_cycles && result.report.cycles >= scenario_.max_cycles ? End::cycle_limit : End::time_limit;
    if (current_ < scenario_.steps.size()) {
      Step& step = *scenario_.steps[current_];
      const StepResult verdict = step.at_limit(*this);
      if (verdict.state == StepResult::failed) {
        fail(step, verdict);
        emit(StepEvent::failed, step, false, false, failure_->failure);
      }
    }
  }
  result.ended_power_off = sim_.hw().power() == board::Board::Power::off;
  if (!failure_ && result.ended_power_off && end_ == End::steps_done && !scenario_.limits_end_normally)
    power_still_off();
  if (failure_) {
    const platform::RunReport report = result.report;
    PowerUps power = std::move(result.power);
    result = *failure_;
    result.report = report;
    result.power = std::move(power);
    result.end = End::step_failed;
  } else {
    result.end = *end_;
    const int signalled = interrupted_status() ? interrupted_status() : 128 + SIGINT;
    result.status = *end_ == End::interrupted ? signalled : *end_ == End::output_failed ? 2 : *end_ == End::boot_loader ? 4 : 0;
  }
  result.totals = totals_;
  result.totals.lines = reader_.counts();
  if (!read_back_) result.totals.lines.lines = lines_counted_;
  // Each output is finished on its own: one that cannot be written spoils no other.
  for (Recorder* r : recorders_) {
    try {
      r->finished(result);
    } catch (const std::exception& e) {
      result.output_failures.push_back(e.what());
    }
  }
  return result;
}

void Run::power_still_off() {
  // Every step passed, but the board never came back: the power cycle that took the power
  // (the latest one of the sequence) did not have the effect the scenario relies on.
  const Step* blamed = scenario_.steps.empty() ? nullptr : scenario_.steps.back().get();
  for (const auto& step : scenario_.steps)
    if (dynamic_cast<const PowerCycleStep*>(step.get())) blamed = step.get();
  if (!blamed) return;
  fail(*blamed, StepResult::fail("the scenario ended with the power still off: the board did not start again"));
  emit(StepEvent::failed, *blamed, false, false, failure_->failure);
}

std::string Run::limit_reached() {
  char what[96];
  if (end_ == End::stalled)
    std::snprintf(what, sizeof(what), "no measurement cycle returned for %g s",
                  static_cast<double>(scenario_.stall_ns) / 1e9);
  else if (end_ == End::cycle_limit)
    std::snprintf(what, sizeof(what), "the run's limit of %llu cycles was reached",
                  static_cast<unsigned long long>(scenario_.max_cycles));
  else
    std::snprintf(what, sizeof(what), "the scenario's timeout of %g s ran out",
                  static_cast<double>(scenario_.timeout_ns) / 1e9);
  return what;
}

std::string ending(const Scenario& scenario, const RunResult& result) {
  switch (result.end) {
    case End::steps_done: return scenario.file.empty() ? "stopped: the expected text arrived" : "stopped: every step passed";
    case End::time_limit:
      return "stopped by " + (scenario.time_limit_text.empty() ? std::string("the time limit") : scenario.time_limit_text);
    case End::cycle_limit:
      return "stopped by " + (scenario.cycle_limit_text.empty() ? std::string("the cycle limit") : scenario.cycle_limit_text);
    case End::stalled: {
      char text[80];
      std::snprintf(text, sizeof(text), "stopped: no measurement cycle returned for %g s",
                    static_cast<double>(scenario.stall_ns) / 1e9);
      return text;
    }
    case End::step_failed: return "stopped: a step failed";
    case End::interrupted: return "stopped: interrupted";
    case End::output_failed: return "stopped: an output could not be written";
    case End::boot_loader: return "stopped: the board is in its USB boot loader";
  }
  return "";
}

}  // namespace sim
