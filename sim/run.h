// The engine of a run: the firmware from power-up on a board wired as a scenario says, its
// steps carried out one after the other as events on the board's virtual clock, recorders
// told what the outside world sees, and a verdict at the end.
//
// Threads: the simulation thread (the one calling execute) owns the board. Other threads
// (a web view, a terminal) never touch it: they post steps and controls, which the run
// carries out in the order posted at the next instant of virtual time, between the board's
// events; and they read what a Snapshots recorder (sim/snapshot.h) publishes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/image.h"
#include "platform/runner.h"
#include "report/report_line.h"
#include "sim/realtime.h"
#include "sim/recorder.h"
#include "sim/scenario.h"
#include "sim/serial_watch.h"
#include "sim/simulation.h"
#include "sim/steps.h"

namespace sim {

struct RunSettings {
  Look look;                   // of PNG screenshots (contrast comes from the panel)
  double realtime = 0.0;       // virtual seconds per wall second; 0: as fast as possible
  bool serial_pty = false;     // the port as a pseudo-terminal
  bool stop_on_interrupt = false;  // SIGINT/SIGTERM (see catch_interrupts) end the run
  // The USB port's identity and the pseudo-terminal's link and wait (sim/simulation.h Wiring).
  uint64_t chip_id = board::Board::kDefaultChipId;
  std::string pty_link;
  bool wait_for_host = false;
};

// How a run ended.
enum class End { steps_done, time_limit, cycle_limit, stalled, step_failed, interrupted, output_failed, boot_loader };
const char* end_name(End end);  // "steps-done", "time-limit", ...

// What the host saw over the whole run.
struct Totals {
  uint64_t serial_bytes = 0;
  uint64_t frames = 0;
  StreamCounts lines;            // report lines, calibration lines, unreadable lines
  std::optional<double> calibration;  // the value of the (last) calibration line
  std::string calibration_text;
  // Volts over the report lines.
  double volts_min = 0, volts_max = 0, volts_sum = 0, volts_last = 0;
  double volts_mean() const { return lines.reports ? volts_sum / static_cast<double>(lines.reports) : 0.0; }
};

struct RunResult {
  platform::RunReport report;          // all power-ups as one (PowerUps::combined)
  PowerUps power;                      // power-up by power-up
  // When the board last restarted into its boot loader; kNever if it did not.
  uint64_t boot_loader_ns() const { return power.boot_loader_ns; }
  End end = End::time_limit;
  int status = 0;                      // exit status: 0 passed, 1 failed, 2 an output failed,
                                       // 3 --expect not seen, 4 in the boot loader at the end, 128 + N
                                       // ended by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP)
  const Step* failed_step = nullptr;   // owned by the scenario
  std::string failure;                 // the whole message: "FILE:LINE: STEP: what, at T s of virtual time"
  std::string what;                    // what happened, alone
  uint64_t failed_ns = 0;
  Totals totals;
  std::vector<std::string> output_failures;  // outputs that could not be written, with why
  bool ended_power_off = false;        // the power was off when the run ended
  bool passed() const { return status == 0; }
};

// The keeper of the serial stream for waits: each wait looks at what arrived after the
// point where the previous wait matched.
class SerialCursor {
 public:
  static constexpr size_t kMaxKept = 1 << 20;  // bytes kept for waits to come (at least half of it)

  void feed(const uint8_t* data, size_t length);
  // A new wait starts looking (from the cursor).
  void begin();
  // Looks for the pattern in what arrived since the cursor; on a match the cursor moves to
  // its end (for a line pattern: past the line's end).
  bool take(const SerialPattern& pattern);
  // Where the latest match ended, counted in bytes of the stream from its start.
  uint64_t match_end() const { return match_end_; }

 private:
  std::string kept_;   // from the cursor on
  size_t scanned_ = 0; // bytes already known not to hold a match of the current wait
  uint64_t fed_ = 0;   // bytes of the stream fed so far
  uint64_t match_end_ = 0;
};

class Run {
 public:
  // Wires the board for the scenario and prepares its steps (throws UsageError).
  Run(Scenario scenario, const RunSettings& settings);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const Scenario& scenario() const { return scenario_; }
  Simulation& simulation() { return sim_; }
  board::Clock& clock() { return sim_.hw().clock(); }
  uint64_t now_ns() { return clock().now_ns(); }
  const RunSettings& settings() const { return settings_; }

  // Attach before execute; not owned; told in the order attached.
  void attach(Recorder& recorder);

  // Runs from power-up to the end, through every power cycle; once.
  RunResult execute();

  // --- From any thread while the run goes on (carried out in order at the next instant). ---
  // An instant step (set-input, host, ...) as if the scenario had it at that moment; it
  // appears in the records as a command. Returns false for a step that would wait.
  bool post(std::unique_ptr<Step> step);
  // Anything else to do on the simulation thread at the next instant.
  void post(std::function<void(Run&)> control);
  // Virtual time stops (the board is frozen) until resume; commands are still carried out.
  void pause();
  void resume();
  void set_realtime(double ratio);  // 0: as fast as possible

  // --- For steps, on the simulation thread. ---
  // What wait-serial steps look at. The stream is kept in it only while a wait-serial step of
  // the scenario is still to come or running: no other step reads it.
  SerialCursor& cursor() { return cursor_; }
  // Wakes the current step with Wake::timer at `at_ns` (if it is still the current step).
  void set_timer(uint64_t at_ns);
  // fail-on: the pattern arriving from now on fails the run.
  void add_watch(const SerialPattern& pattern, const Step* step);
  uint64_t cycles() const { return cycles_; }
  // Report lines received, newest last (as many as the steps asked to keep).
  const std::deque<Report>& recent_reports() const { return recent_; }
  void keep_reports(size_t n);
  void set_input(std::unique_ptr<board::AdcSource> source) { sim_.set_input(std::move(source)); }
  void set_host(const HostState& state);
  HostState host() { return sim_.host().state(); }
  // A screenshot's picture now.
  PanelImage screen() const { return sim_.screen(); }
  // "FILE:LINE: STEP: what, at T s of virtual time" (the flag's own wording for the
  // command line's steps, which write `what` whole).
  std::string failure_message(const Step& step, const std::string& what, uint64_t at_ns) const;
  // What limit ended the run, for a step still waiting then ("the scenario's timeout of 60 s ran out").
  std::string limit_reached();

 private:
  struct Posted;

  void advance_steps();
  // Tells the current step, if it waits (a test that is inline: serial chunks and cycles call
  // it far more often than a step waits for them).
  void wake(Wake why) {
    if (current_waiting_ && !advancing_) resume_current(why);
  }
  void resume_current(Wake why);
  // Handles what a step reported; false if the run is ending.
  bool settle(Step& step, const StepResult& result, bool command, bool timed);
  void run_instant(Step& step, bool command, bool timed);
  void fail(const Step& step, const StepResult& result);
  // A scenario whose steps passed ended while the power was off: that fails it.
  void power_still_off();
  [[noreturn]] void end(End why);
  // The host's every chunk: counted, and looked at further only if anything may look.
  void on_serial(const uint8_t* data, size_t length);
  [[gnu::noinline]] void on_serial_any(const uint8_t* data, size_t length);
  static void serial_arrived(void* run, const uint8_t* data, size_t length);
  // Only the count of lines needs the chunk: no recorder takes it, nothing reads the lines
  // back, no wait or fail-on looks at it and no step waits. Worked out again whenever any of
  // that changes (update_serial_plain), so that a chunk asks one question.
  bool serial_counted_only() const { return serial_plain_; }
  void update_serial_plain() {
    serial_plain_ = !serial_extras_ && watches_.empty() && current_ >= serial_waits_end_ && !current_waiting_;
  }
  void count_lines(const uint8_t* data, size_t length);
  void update_serial_extras() {
    serial_extras_ = keep_tail_ || read_back_ || !serial_recorders_.empty();
    update_serial_plain();
  }
  // The fail-on texts look at a chunk; one that it completes fails the run (at the byte where
  // it ended, what came before it processed).
  [[gnu::noinline]] void watch_texts(const uint8_t* data, size_t length);
  void process_serial(const uint8_t* data, size_t length);
  void on_line(const Line& line, std::string_view text);
  void on_cycle(uint64_t cycle, uint64_t now_ns);
  struct Watch;
  void watch_failed(const Watch& watch);
  // A fail-on started because a wait has just matched: the byte that completed the wait, and
  // what came after it in the same chunk, are still ahead of it (a text or a line that ends
  // on that byte fails the run: at a tie the failure wins).
  void look_back(Watch& watch);
  // Every move of virtual time (the clock's pacer hook): mostly nothing to do but count.
  static void time_moved(void* run, uint64_t now_ns);
  void on_time_moved(uint64_t now_ns);
  [[gnu::noinline]] void on_time_moved_any(uint64_t now_ns);
  void pace(uint64_t now_ns);  // holds virtual time back until the wall clock has caught up
  // Ctrl-C is looked at every so many moves of virtual time when the run is not paced (a few
  // microseconds of the host's time apart), at every move when it is.
  static constexpr unsigned kMovesPerInterruptLook = 64;
  unsigned moves_to_interrupt_look_ = 1;
  [[gnu::noinline]] void take_requests();  // a ratio, posted work or a pause from another thread
  void enqueue(std::unique_ptr<Posted> posted);  // from any thread
  void drain_posted();
  void arm_stall_watch(uint64_t at_ns);
  // Tells every recorder; a recorder's stop (an output that cannot take more) ends the run.
  template <typename F>
  void tell(F&& f);
  template <typename F>
  void tell(const std::vector<Recorder*>& to, F&& f);
  void on_power_up(uint64_t now_ns);
  bool power_up_ahead();
  void emit(StepEvent::Kind kind, const Step& step, bool command, bool timed, const std::string& message = "");

  Scenario scenario_;
  RunSettings settings_;
  Simulation sim_;
  std::vector<Recorder*> recorders_;
  std::vector<Recorder*> serial_recorders_;  // those that take the serial bytes
  bool serial_extras_ = false;  // anything fixed for the run that looks at serial chunks
  bool serial_plain_ = false;   // see serial_counted_only
  bool executed_ = false;

  size_t current_ = 0;          // index of the step running now
  bool current_waiting_ = false;
  bool advancing_ = false;
  uint64_t timer_generation_ = 0;
  std::optional<End> end_;
  std::optional<RunResult> failure_;

  SerialCursor cursor_;
  size_t serial_waits_end_ = 0;  // past the scenario's last wait-serial step (0: it has none)
  struct Watch {
    SerialPattern pattern;
    const Step* step;
    SerialWatch text;  // for a text
  };
  std::vector<Watch> watches_;
  // The latest bytes of the stream, for look_back (kept only when the scenario has a fail-on).
  static constexpr size_t kTailBytes = LineSplitter::kMaxLineBytes + SerialPattern::kMaxBytes + 2;
  bool keep_tail_ = false;
  std::string tail_;
  uint64_t tail_end_ = 0;     // where tail_ ends, in bytes of the stream from its start
  bool serial_wake_ = false;  // the current step is being told of serial bytes
  ReportReader reader_;
  // Whether the lines are parsed (some recorder or step reads them); if not, only counted.
  bool read_back_ = false;
  uint64_t lines_counted_ = 0;
  std::deque<Report> recent_;
  size_t keep_reports_ = 1;
  uint64_t cycles_ = 0;
  uint64_t last_cycle_ns_ = 0;
  Totals totals_;  // but for the line counts, which reader_ keeps

  std::optional<Pacer> pacer_;
  // Posted from other threads.
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::unique_ptr<Posted>> posted_;
  std::atomic<bool> requested_{false};  // any of the three below may be set: look
  std::atomic<bool> has_posted_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> ratio_changed_{false};
  double new_ratio_ = 0.0;  // under mutex_
  std::vector<std::unique_ptr<Step>> commands_;  // posted steps, kept for the records
};

// The summary line's end: which limit or event ended the run ("stopped by --seconds 10").
std::string ending(const Scenario& scenario, const RunResult& result);

}  // namespace sim
