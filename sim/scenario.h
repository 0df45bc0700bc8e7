// A scenario: how the board is wired at power-up, the limits of the run, and the steps that
// then act on the device or wait for it, one after the other, on the board's virtual clock.
//
// Scenario files are read by load_scenario (sim/scenario_file.cpp); the command line's
// --input, --host, --expect, --fail, --seconds and --cycles build a small one
// (scenario_from_flags in tools/options.cpp). Both run on the same engine (sim/run.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/adc_errors.h"
#include "board/clock.h"

namespace sim {

class Run;

// Where a step or value was written: a place in a scenario file, or a command-line flag.
struct Where {
  std::string file;  // empty for a flag
  int line = 0;      // 1-based
  int column = 0;    // 1-based
  std::string flag;  // "--expect" and the like, for steps the command line made

  // "FILE:LINE:COLUMN" or the flag.
  std::string text() const;
};

// The state of the PC on the USB port.
struct HostState {
  bool attached = true;   // enumerated and configured the device
  bool port_open = true;  // holds the serial port open (DTR raised)
  bool reading = true;    // takes the bytes the device sends
  bool operator==(const HostState& o) const {
    return attached == o.attached && port_open == o.port_open && reading == o.reading;
  }
};

// What a step reports when started or woken.
struct StepResult {
  enum State { done, waiting, failed };
  State state = done;
  std::string what;  // for a failure: what happened, in a few words
  int status = 1;    // exit status of a failure (--expect not seen: 3)

  static StepResult ok() { return {done, "", 0}; }
  static StepResult wait() { return {waiting, "", 0}; }
  static StepResult fail(std::string what, int status = 1) { return {failed, std::move(what), status}; }
};

// Why a waiting step is asked again.
enum class Wake { timer, serial, cycle };

// One step. A step kind is a class deriving from this (sim/steps.h), with a parser of its
// YAML form in sim/scenario_file.cpp. Steps run on the simulation thread, at a virtual
// instant between the board's events.
class Step {
 public:
  virtual ~Step() = default;
  Where where;

  // The name in scenario files ("wait-serial"), and a short description for records
  // ("wait-serial: '零点校准值: '").
  virtual std::string kind() const = 0;
  virtual std::string text() const = 0;

  // Before power-up: opens what the step writes, so a bad path fails before the run
  // (throws UsageError).
  virtual void prepare(Run&) {}
  // Whether the step is over as soon as it has started (only such steps may be scheduled at
  // a time of their own or posted as commands).
  virtual bool instant() const { return true; }
  // Starts the step at the current instant.
  virtual StepResult start(Run& run) = 0;
  // A waiting step, asked again; Wake says what happened.
  virtual StepResult resume(Run&, Wake) { return StepResult::wait(); }
  // The run reached its limit while this step was waiting: a failure to report, or, for
  // steps of the command line whose limit is the normal end of a run, done.
  virtual StepResult at_limit(Run& run);
};

// A step that runs at a time of its own, whatever the sequence of steps is doing (the
// command line's --host opens-at:S and the like).
struct TimedStep {
  uint64_t at_ns = 0;
  std::unique_ptr<Step> step;
};

struct Scenario {
  std::string file;   // the scenario file; empty for the command line's scenario
  std::string name;   // the name: key, or the file's name
  Where where;        // of the whole scenario (its file, line 1)

  // Power-up.
  std::string input = "const:0";  // any --input SOURCE text
  std::string input_dir;          // where relative csv: and counts: files are
  Where input_where;
  HostState host;
  bool no_panel = false;
  bool no_display_memory = false;
  board::AdcErrorSettings adc;  // the converter's errors (none: the ideal converter)
  uint64_t adc_seed = board::kDefaultAdcSeed;

  // Limits. Reaching one with steps still waiting fails a scenario file; for the command
  // line's scenario the limits are the normal end of the run.
  uint64_t timeout_ns = 60 * board::kNsPerSecond;  // kNever: none
  uint64_t max_cycles = 0;                         // 0: none
  bool limits_end_normally = false;
  // With no time limit and no cycle left to wait for, a run ends when no cycle has
  // returned for this long (a device that halted or never finished starting up).
  uint64_t stall_ns = 60 * board::kNsPerSecond;
  // The run goes on to its limit once the steps are done (the command line without
  // --expect); a scenario file ends when its last step has passed.
  bool run_to_limit = false;

  std::vector<std::unique_ptr<Step>> steps;
  std::vector<TimedStep> timed;

  // What was written as the time and cycle limits, for the summary ("--seconds 10").
  std::string time_limit_text;
  std::string cycle_limit_text;
};

}  // namespace sim
