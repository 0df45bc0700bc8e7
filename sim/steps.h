// The kinds of scenario step: what each does to the board or waits for. Their YAML forms are
// read in sim/scenario_file.cpp; the engine that runs them is sim/run.h.
//
// To add a kind: a class here deriving from Step (start, and resume if it waits), its
// implementation in steps.cpp, and a parser in the table of scenario_file.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/adc.h"
#include "capture/output_file.h"
#include "sim/error.h"
#include "sim/scenario.h"

namespace re2 {
class RE2;
}

namespace sim {

// Virtual time passes.
class DelayStep : public Step {
 public:
  explicit DelayStep(uint64_t ns) : ns_(ns) {}
  std::string kind() const override { return "delay"; }
  std::string text() const override;
  bool instant() const override { return false; }
  StepResult start(Run& run) override;
  StepResult resume(Run& run, Wake why) override;

 private:
  uint64_t ns_;
};

// A new signal at GPIO26 from this instant: time-based sources start here, a counts
// sequence at the next conversion.
class SetInputStep : public Step {
 public:
  // Builds the source at once (throws UsageError naming the fault); relative files are
  // looked up in `dir`.
  SetInputStep(std::string source, const std::string& dir);
  std::string kind() const override { return "set-input"; }
  std::string text() const override { return "set-input: " + source_; }
  StepResult start(Run& run) override;
  // The file the source reads (csv:, counts:), as opened; empty for none.
  const std::string& file() const { return file_; }

 private:
  std::string source_;
  std::string file_;
  std::unique_ptr<board::AdcSource> built_;
};

// The PC opens or closes the port, stops or resumes reading.
class HostStep : public Step {
 public:
  enum class Action { open, close, stop_reading, resume_reading };
  explicit HostStep(Action action) : action_(action) {}
  // "open", "close", "stop-reading", "resume-reading"; nullopt for anything else.
  static std::optional<Action> parse(const std::string& name);
  std::string kind() const override { return "host"; }
  std::string text() const override;
  StepResult start(Run& run) override;

 private:
  Action action_;
};

// Something that happens to the board at this instant and ends what runs on it: a power
// cycle, or the host's boot-loader touch. As a step of the sequence it is over once that
// instant has passed (a scenario whose last step takes the power fails: the board is not
// back when it ends); at a time of its own (--power-cycle-at) it is instant.
class BoardEventStep : public Step {
 public:
  explicit BoardEventStep(bool in_sequence) : in_sequence_(in_sequence) {}
  bool instant() const override { return !in_sequence_; }
  StepResult start(Run& run) override;
  StepResult resume(Run& run, Wake why) override;

 protected:
  // Schedules the event at the current instant.
  virtual void schedule(Run& run) = 0;
  bool in_sequence() const { return in_sequence_; }

 private:
  bool in_sequence_;
};

// The power goes away for `off`, then the board starts from reset.
class PowerCycleStep : public BoardEventStep {
 public:
  static constexpr uint64_t kDefaultOffNs = 100 * board::kNsPerMs;
  PowerCycleStep(uint64_t off_ns, bool in_sequence) : BoardEventStep(in_sequence), off_ns_(off_ns) {}
  std::string kind() const override { return "power-cycle"; }
  std::string text() const override;

 protected:
  void schedule(Run& run) override;

 private:
  uint64_t off_ns_;
};

// The host sets 1200 baud and drops DTR: the board restarts into its USB boot loader. Only a
// host holding the device's port can: with the power off, in the boot loader, before the
// firmware has started its USB port or with no host attached, a scenario's touch fails (a
// command from a control surface changes nothing then).
class TouchStep : public BoardEventStep {
 public:
  explicit TouchStep(bool in_sequence) : BoardEventStep(in_sequence) {}
  std::string kind() const override { return "host"; }
  std::string text() const override { return "host: touch-1200"; }
  StepResult start(Run& run) override;
  // Why no port is there to touch now; empty when there is one.
  static std::string no_port(Run& run);

 protected:
  void schedule(Run& run) override;
};

// What a serial wait or check looks for: a text anywhere in the stream, or a regular
// expression matched against each whole line (without its CR LF). Expressions come from
// users' files, so they go to an engine whose matching time grows linearly with the line and
// whose memory is fixed when the expression is compiled, whatever the expression (RE2); what
// it cannot match that way (back-references, look-around) is refused when it is read, and so
// are texts and expressions beyond the bounds below.
struct SerialPattern {
  static constexpr size_t kMaxBytes = 1024;    // of a text or an expression as written
  static constexpr int kMaxNesting = 32;       // groups within groups in an expression
  static constexpr int64_t kMaxProgramBytes = 1 << 20;  // the compiled expression and its matcher

  struct Refused : UsageError {
    using UsageError::UsageError;
  };

  std::string text;      // the text, or the expression as written
  bool is_regex = false;
  std::shared_ptr<const re2::RE2> regex;  // compiled, for is_regex

  // Throw Refused, saying why, for a text or expression beyond the bounds or an expression
  // that cannot be matched.
  static SerialPattern literal(std::string text);
  static SerialPattern expression(std::string source);
  // For an expression: whether it matches somewhere in `line`.
  bool matches_line(std::string_view line) const;
  std::string describe() const;  // 'TEXT' or /RE/
};

// Waits until the host has received the pattern, after where the previous wait matched.
class WaitSerialStep : public Step {
 public:
  WaitSerialStep(SerialPattern pattern, uint64_t timeout_ns) : pattern_(std::move(pattern)), timeout_ns_(timeout_ns) {}
  std::string kind() const override { return "wait-serial"; }
  std::string text() const override { return "wait-serial: " + pattern_.describe(); }
  bool instant() const override { return false; }
  StepResult start(Run& run) override;
  StepResult resume(Run& run, Wake why) override;
  StepResult at_limit(Run& run) override;
  const SerialPattern& pattern() const { return pattern_; }

 private:
  StepResult look(Run& run);
  SerialPattern pattern_;
  uint64_t timeout_ns_;  // kNever: until the run's limit
};

// From now on, the pattern arriving on the serial port fails the run at once.
class FailOnStep : public Step {
 public:
  explicit FailOnStep(SerialPattern pattern) : pattern_(std::move(pattern)) {}
  const SerialPattern& pattern() const { return pattern_; }
  std::string kind() const override { return "fail-on"; }
  std::string text() const override { return "fail-on: " + pattern_.describe(); }
  StepResult start(Run& run) override;

 private:
  SerialPattern pattern_;
};

// N more measurement cycles (calls of loop returning).
class WaitCyclesStep : public Step {
 public:
  explicit WaitCyclesStep(uint64_t cycles) : cycles_(cycles) {}
  std::string kind() const override { return "wait-cycles"; }
  std::string text() const override { return "wait-cycles: " + std::to_string(cycles_); }
  bool instant() const override { return false; }
  StepResult start(Run& run) override;
  StepResult resume(Run& run, Wake why) override;

 private:
  uint64_t cycles_;
  uint64_t until_ = 0;
};

// The fields of a report line a check can look at.
enum class ReportField { raw, calibrated, filtered, volts };
const char* field_name(ReportField field);

// Every one of the last N report lines the host received has each field in its range.
class ExpectReportStep : public Step {
 public:
  struct Range {
    ReportField field;
    double min;
    double max;
  };
  ExpectReportStep(std::vector<Range> ranges, size_t lines) : ranges_(std::move(ranges)), lines_(lines) {}
  std::string kind() const override { return "expect-report"; }
  std::string text() const override;
  void prepare(Run& run) override;
  StepResult start(Run& run) override;

 private:
  std::vector<Range> ranges_;
  size_t lines_;
};

// The picture the panel shows at this instant: saved (PNG or PBM by the name's end) and/or
// compared with a reference PBM or PNG; a difference writes a difference picture beside
// the saved one (NAME.diff.png).
class TakeScreenshotStep : public Step {
 public:
  // `reference` is read at once (throws UsageError); empty for none.
  TakeScreenshotStep(std::string save_to, std::string reference);
  ~TakeScreenshotStep() override;
  std::string kind() const override { return "take-screenshot"; }
  std::string text() const override;
  void prepare(Run& run) override;
  StepResult start(Run& run) override;
  static std::string diff_path(const std::string& save_to);
  // The files the step writes (the picture, and the difference picture beside it when it
  // compares) and the reference it reads.
  void files(std::vector<RunPath>& out) const;

 private:
  std::string save_to_;
  std::string reference_path_;
  struct Reference;
  std::unique_ptr<Reference> reference_;
  std::unique_ptr<OutputFile> file_;
  std::unique_ptr<OutputFile> diff_;
};

// A change of the converter's errors: the keys given take their new values, the others keep
// theirs. `seed` starts the noise sequence afresh.
struct AdcChange {
  std::optional<double> offset, gain, noise;
  std::optional<std::vector<board::AdcDnlCode>> dnl;
  std::optional<uint64_t> seed;

  bool empty() const { return !offset && !gain && !noise && !dnl && !seed; }
  void apply(board::AdcErrorSettings& settings, uint64_t& adc_seed) const;
  std::string text() const;  // "noise 40, seed 7"
};

// The converter's errors change from this instant: the next conversion has them.
class SetAdcStep : public Step {
 public:
  explicit SetAdcStep(AdcChange change) : change_(std::move(change)) {}
  std::string kind() const override { return "set-adc"; }
  std::string text() const override { return "set-adc: " + change_.text(); }
  StepResult start(Run& run) override;

 private:
  AdcChange change_;
};

// Every file a scenario reads (its inputs, the references of its screenshots) and writes
// (the screenshots and their difference pictures), each named by where the scenario says it
// ("FILE:LINE:COLUMN: take-screenshot save-to"), for the check that no output is another
// output or an input.
std::vector<RunPath> files_of(const Scenario& scenario);

// A source of an --input text, started at `from_ns`: time-based sources see the time since
// then.
std::unique_ptr<board::AdcSource> started_at(std::unique_ptr<board::AdcSource> source, uint64_t from_ns);

}  // namespace sim
