// What each kind of scenario step does on the board, and what it waits for.
#include "sim/steps.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "capture/image.h"
#include "capture/output_file.h"
#include "sim/error.h"
#include "sim/inputs.h"
#include "sim/run.h"
#include "sim/text.h"

namespace sim {

namespace {

// Carries out scenario steps against a Run in virtual time. A step's start acts at the current
// instant and answers ok, fail or wait; a step that waits is called again through resume with the
// reason for the wake, and answers wait to reasons that are not its own. Inputs, reference
// pictures and patterns are built and checked when the step is constructed, and output files are
// opened in prepare, so start mostly hands over or uses what is ready. files_of gathers the paths
// these steps touch.
std::string seconds_text(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", static_cast<double>(ns) / 1e9);
  return text;
}

// A source whose time starts at a given instant.
class Shifted : public board::AdcSource {
 public:
  Shifted(std::unique_ptr<board::AdcSource> inner, uint64_t from_ns) : inner_(std::move(inner)), from_ns_(from_ns) {}
  // Times before the start are held at 0, because the unsigned subtraction would otherwise wrap to
  // a huge time. With from_ns 5000, a conversion at 7000 asks the inner source for 2000, and one
  // at 4000 asks for 0.
  uint16_t convert(uint64_t t_ns) override { return inner_->convert(t_ns >= from_ns_ ? t_ns - from_ns_ : 0); }

 private:
  std::unique_ptr<board::AdcSource> inner_;
  uint64_t from_ns_;
};

}  // namespace

std::unique_ptr<board::AdcSource> started_at(std::unique_ptr<board::AdcSource> source, uint64_t from_ns) {
  // A shift of zero changes no time, so the source is handed back without a wrapper.
  if (from_ns == 0) return source;
  return std::make_unique<Shifted>(std::move(source), from_ns);
}

// --- delay ---

std::string DelayStep::text() const { return "delay: " + seconds_text(ns_); }

StepResult DelayStep::start(Run& run) {
  if (ns_ == 0) return StepResult::ok();
  run.set_timer(run.now_ns() + ns_);
  return StepResult::wait();
}

// Other wakes keep the step waiting and do not set the timer again, so the end of the delay stays
// where start put it.
StepResult DelayStep::resume(Run&, Wake why) { return why == Wake::timer ? StepResult::ok() : StepResult::wait(); }

// --- set-input ---

SetInputStep::SetInputStep(std::string source, const std::string& dir)
    : source_(std::move(source)), built_(make_input(source_, "set-input", dir)) {
  const std::string file = input_file_of(source_);
  if (!file.empty()) file_ = input_path_in(dir, file);
}

StepResult SetInputStep::start(Run& run) {
  // start moves the source out and leaves built_ null, which is how a second start is noticed.
  if (!built_) return StepResult::fail("this step has already run");
  run.set_input(started_at(std::move(built_), run.now_ns()));
  return StepResult::ok();
}

// --- set-adc ---

void AdcChange::apply(board::AdcErrorSettings& settings, uint64_t& adc_seed) const {
  if (offset) settings.offset_counts = *offset;
  if (gain) settings.gain_percent = *gain;
  if (noise) settings.noise_rms_counts = *noise;
  if (dnl) settings.dnl = *dnl;
  // Without a seed the caller's variable keeps its value, so a caller has to look at the seed key
  // itself before using it.
  if (seed) adc_seed = *seed;
}

std::string AdcChange::text() const {
  std::string out;
  char value[48];
  const auto add = [&](const char* key, const std::optional<double>& v) {
    if (!v) return;
    std::snprintf(value, sizeof(value), "%s %g", key, *v);
    out += (out.empty() ? "" : ", ") + std::string(value);
  };
  add("offset", offset);
  add("gain", gain);
  add("noise", noise);
  // Codes are joined by commas inside the one key: code 512 of width 3 and code 1024 of width 0.5
  // give "dnl 512:3,1024:0.5". A list that is given but empty reads "dnl none", unlike a key not
  // given, which adds nothing.
  if (dnl) {
    std::string codes;
    for (const board::AdcDnlCode& c : *dnl) {
      std::snprintf(value, sizeof(value), "%s%u:%g", codes.empty() ? "" : ",", static_cast<unsigned>(c.code), c.width);
      codes += value;
    }
    out += (out.empty() ? "dnl " : ", dnl ") + (codes.empty() ? std::string("none") : codes);
  }
  if (seed) out += (out.empty() ? "seed " : ", seed ") + std::to_string(*seed);
  return out;
}

StepResult SetAdcStep::start(Run& run) {
  board::AdcErrors& errors = run.simulation().hw().adc().errors();
  // Starts from the settings in force, so that keys the change leaves out keep their values when
  // the whole set is written back.
  board::AdcErrorSettings settings = errors.settings();
  uint64_t seed = 0;
  change_.apply(settings, seed);
  errors.set(settings);
  // Seeding without a given seed would restart the noise from 0 on every set-adc, even one that
  // changes nothing but the gain.
  if (change_.seed) errors.seed(seed);
  return StepResult::ok();
}

// --- host ---

std::optional<HostStep::Action> HostStep::parse(const std::string& name) {
  if (name == "open") return Action::open;
  if (name == "close") return Action::close;
  if (name == "stop-reading") return Action::stop_reading;
  if (name == "resume-reading") return Action::resume_reading;
  return std::nullopt;
}

std::string HostStep::text() const {
  switch (action_) {
    case Action::open: return "host: open";
    case Action::close: return "host: close";
    case Action::stop_reading: return "host: stop-reading";
    case Action::resume_reading: return "host: resume-reading";
  }
  return "host";
}

StepResult HostStep::start(Run& run) {
  // Closing carries the present reading flag over, while opening sets it to true. The two reading
  // actions set the same first two fields as open, so either of them after a close also undoes the
  // close.
  HostState state = run.host();
  switch (action_) {
    case Action::open: state = {true, true, true}; break;
    case Action::close: state = {true, false, state.reading}; break;
    case Action::stop_reading: state = {true, true, false}; break;
    case Action::resume_reading: state = {true, true, true}; break;
  }
  run.set_host(state);
  return StepResult::ok();
}

// --- power-cycle, host: touch-1200 ---

StepResult BoardEventStep::start(Run& run) {
  schedule(run);
  // An event outside the sequence is done once scheduled. Within the sequence, the wait keeps the
  // next step from starting before the event has happened.
  if (!in_sequence_) return StepResult::ok();
  run.set_timer(run.now_ns());  // after the event, at the same instant
  return StepResult::wait();
}

StepResult BoardEventStep::resume(Run&, Wake why) {
  return why == Wake::timer ? StepResult::ok() : StepResult::wait();
}

std::string PowerCycleStep::text() const { return "power-cycle: off " + seconds_text(off_ns_); }

void PowerCycleStep::schedule(Run& run) { run.simulation().schedule_power_cycle(run.now_ns(), off_ns_); }

void TouchStep::schedule(Run& run) { run.simulation().schedule_touch_1200(run.now_ns()); }

// The first reason that applies is the one reported, going from the board outwards to the host:
// with the power off and no host attached, the answer is the power.
std::string TouchStep::no_port(Run& run) {
  board::Board& board = run.simulation().hw();
  if (board.power() == board::Board::Power::off) return "the power is off";
  if (board.power() == board::Board::Power::boot_loader) return "the board is in its USB boot loader";
  if (!board.usb().started()) return "the firmware has not started its USB port yet";
  if (!run.host().attached) return "no host is attached";
  return "";
}

StepResult TouchStep::start(Run& run) {
  // Asked before anything is scheduled, so a touch that finds no port leaves neither an event nor
  // a timer behind.
  const std::string why = no_port(run);
  if (!why.empty()) {
    if (in_sequence()) return StepResult::fail("no serial port on the bus to touch: " + why);
    return StepResult::ok();  // a command: nothing there to act on
  }
  return BoardEventStep::start(run);
}

// --- serial patterns ---

namespace {

// Counts bytes, not characters: 1024 pass and 1025 are refused, and accented letters in UTF-8 take
// two bytes each.
void check_length(const std::string& text, const char* what) {
  if (text.size() > SerialPattern::kMaxBytes)
    throw SerialPattern::Refused(std::string(what) + " of " + std::to_string(text.size()) + " bytes, more than " +
                                 std::to_string(SerialPattern::kMaxBytes));
}

// How deep the expression's groups go: its parentheses, outside character classes and escapes.
int nesting_of(const std::string& source) {
  // Tracks the current depth and keeps the largest seen. In "(a(b)[(])" the depth goes 1, 2, 1,
  // the parenthesis in the class is skipped, and the result is 2.
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      // Tested before the class state, so an escaped ']' does not end a class either. A backslash
      // at the very end simply ends the loop.
      ++i;  // the escaped character, whatever it is
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      // For "[^]a]" this steps over the '^' and the next line over the first ']', so the class
      // ends at the last character and not at the third.
      if (i + 1 < source.size() && source[i + 1] == '^') ++i;
      if (i + 1 < source.size() && source[i + 1] == ']') ++i;  // a ']' first is one of the class
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      // The depth stops at zero, so stray closing parentheses cannot hide later nesting: ")(("
      // counts as 2, where a depth of -1 would have made it 1.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

SerialPattern SerialPattern::literal(std::string text) {
  check_length(text, "a text");
  SerialPattern p;
  p.text = std::move(text);
  return p;
}

SerialPattern SerialPattern::expression(std::string source) {
  check_length(source, "an expression");
  // Comes before compiling, so RE2 is not handed an expression nested deeper than the bound.
  if (const int nesting = nesting_of(source); nesting > kMaxNesting)
    throw Refused("groups nested " + std::to_string(nesting) + " deep, more than " + std::to_string(kMaxNesting));
  RE2::Options options;
  // The error text goes into the Refused exception below instead of RE2's log.
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramBytes);
  // Held by shared pointer to const, so copies of the pattern share one compiled expression.
  auto regex = std::make_shared<const RE2>(source, options);
  if (!regex->ok()) {
    std::string why = regex->error();
    const std::string& at = regex->error_arg();
    // rfind with position 0 asks whether the text starts with the prefix. The offending piece
    // picks the hint: "(?=" and "\1" both get the look-around and back-reference note, other
    // errors keep RE2's message alone.
    const bool look_around = at.rfind("(?=", 0) == 0 || at.rfind("(?!", 0) == 0 || at.rfind("(?<=", 0) == 0 ||
                             at.rfind("(?<!", 0) == 0;
    const bool back_reference = at.size() >= 2 && at[0] == '\\' && at[1] >= '1' && at[1] <= '9';
    if (regex->error_code() == RE2::ErrorPatternTooLarge)
      why = "the expression is too large to match";
    else if (look_around || back_reference)
      why += " (look-around and back-references cannot be matched in time linear in the line)";
    throw Refused("not a regular expression this simulator can match: " + why);
  }
  SerialPattern p;
  p.regex = std::move(regex);
  p.text = std::move(source);
  p.is_regex = true;
  return p;
}

bool SerialPattern::matches_line(std::string_view line) const {
  // PartialMatch finds the expression anywhere in the line unless it carries its own anchors. A
  // literal has no regex and gives false here, so its text has to be searched for elsewhere.
  return regex && RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *regex);
}

std::string SerialPattern::describe() const {
  // Shown as written unless it holds bytes a terminal would act on.
  bool plain = text.size() <= 60;
  // The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would be -61 there and
  // count as a control character.
  for (const char c : text) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  const std::string shown = plain ? text : excerpt(text);
  return is_regex ? "/" + shown + "/" : "'" + shown + "'";
}

// --- wait-serial ---

StepResult WaitSerialStep::look(Run& run) {
  if (run.cursor().take(pattern_)) return StepResult::ok();
  return StepResult::wait();
}

StepResult WaitSerialStep::start(Run& run) {
  if (timeout_ns_ != board::kNever) run.set_timer(run.now_ns() + timeout_ns_);
  // Looks straight away, because the text may have arrived before this step began.
  return look(run);
}

StepResult WaitSerialStep::resume(Run& run, Wake why) {
  // More serial data does not extend the timeout: the timer set in start is left as it is.
  if (why == Wake::serial) return look(run);
  if (why == Wake::timer)
    return StepResult::fail(pattern_.describe() + " not seen within " + seconds_text(timeout_ns_));
  return StepResult::wait();
}

StepResult WaitSerialStep::at_limit(Run& run) {
  if (where.flag.empty()) return Step::at_limit(run);
  // The command line's --expect: exit status 3 when the run ends without the text.
  char what[64];
  std::snprintf(what, sizeof(what), " not seen in %.3f s", static_cast<double>(run.now_ns()) / 1e9);
  return StepResult::fail(where.flag + " '" + pattern_.text + "'" + what, 3);
}

// --- fail-on ---

StepResult FailOnStep::start(Run& run) {
  // The step itself is over at once; the watch it leaves with the run does the checking from here
  // on.
  run.add_watch(pattern_, this);
  return StepResult::ok();
}

// --- wait-cycles ---

StepResult WaitCyclesStep::start(Run& run) {
  // The target counts from the step's start: at cycle 10 with 3 to wait it is 13, and the step
  // ends on the first cycle wake that finds 13 or more.
  until_ = run.cycles() + cycles_;
  return cycles_ == 0 ? StepResult::ok() : StepResult::wait();
}

StepResult WaitCyclesStep::resume(Run& run, Wake why) {
  return why == Wake::cycle && run.cycles() >= until_ ? StepResult::ok() : StepResult::wait();
}

// --- expect-report ---

const char* field_name(ReportField field) {
  switch (field) {
    case ReportField::raw: return "raw";
    case ReportField::calibrated: return "calibrated";
    case ReportField::filtered: return "filtered";
    case ReportField::volts: return "volts";
  }
  return "?";
}

namespace {
double value_of(const Report& r, ReportField field) {
  switch (field) {
    case ReportField::raw: return r.raw;
    case ReportField::calibrated: return r.calibrated;
    case ReportField::filtered: return r.filtered;
    case ReportField::volts: return r.volts;
  }
  return 0;
}
const std::string& text_of(const Report& r, ReportField field) {
  switch (field) {
    case ReportField::raw: return r.raw_text;
    case ReportField::calibrated: return r.calibrated_text;
    case ReportField::filtered: return r.filtered_text;
    // Leaves the switch for the return below, so that every path returns a reference. The text
    // serves the failure message; the range check uses the number from value_of.
    case ReportField::volts: break;
  }
  return r.volts_text;
}
}  // namespace

std::string ExpectReportStep::text() const {
  std::string t = "expect-report:";
  for (const Range& r : ranges_) {
    char range[96];
    std::snprintf(range, sizeof(range), " %s in [%g, %g]", field_name(r.field), r.min, r.max);
    t += range;
  }
  return t + " over " + std::to_string(lines_) + " lines";
}

// Asks the run in advance to keep enough report lines, since start can look only at those still
// held.
void ExpectReportStep::prepare(Run& run) { run.keep_reports(lines_); }

StepResult ExpectReportStep::start(Run& run) {
  const std::deque<Report>& recent = run.recent_reports();
  // Also guards the subtraction below, which would wrap if fewer lines were held than wanted.
  if (recent.size() < lines_)
    return StepResult::fail("wanted the last " + std::to_string(lines_) + " report lines, the host has received " +
                            std::to_string(recent.size()));
  for (size_t i = recent.size() - lines_; i < recent.size(); ++i) {
    for (const Range& range : ranges_) {
      const double v = value_of(recent[i], range.field);
      // Both ends belong to the range, so a value equal to min or max passes.
      if (v < range.min || v > range.max) {
        char what[160];
        std::snprintf(what, sizeof(what), "%s %s outside [%g, %g] in report line %zu of the last %zu",
                      field_name(range.field), text_of(recent[i], range.field).c_str(), range.min, range.max,
                      i - (recent.size() - lines_) + 1, lines_);
        return StepResult::fail(what);
      }
    }
  }
  return StepResult::ok();
}

// --- take-screenshot ---

struct TakeScreenshotStep::Reference {
  PanelImage image;
};

namespace {
// The size test comes first so that the start position cannot wrap for a text shorter than the
// ending. Case counts: ".PNG" does not match ".png".
bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

TakeScreenshotStep::TakeScreenshotStep(std::string save_to, std::string reference)
    : save_to_(std::move(save_to)), reference_path_(std::move(reference)) {
  if (!save_to_.empty() && !ends_with(save_to_, ".png") && !ends_with(save_to_, ".pbm"))
    throw UsageError("'" + save_to_ + "': the name must end in .pbm or .png");
  if (!reference_path_.empty()) {
    reference_ = std::make_unique<Reference>();
    // A reference with any other ending is read as PBM; its name is not checked the way save_to
    // is.
    reference_->image = ends_with(reference_path_, ".png") ? read_png_panel(reference_path_) : read_pbm(reference_path_);
  }
}

// Defined here and not in the header because unique_ptr needs the full Reference type to delete
// it.
TakeScreenshotStep::~TakeScreenshotStep() = default;

// Swaps the ending for a longer one: "shot.pbm" and "shot.png" both give "shot.diff.png". A name
// with neither ending is kept whole and extended.
std::string TakeScreenshotStep::diff_path(const std::string& save_to) {
  std::string base = save_to;
  if (ends_with(base, ".png") || ends_with(base, ".pbm")) base.resize(base.size() - 4);
  return base + ".diff.png";
}

void TakeScreenshotStep::files(std::vector<RunPath>& out) const {
  const std::string at = where.text() + ": " + kind();
  if (!save_to_.empty()) out.push_back({at + " save-to", save_to_, true});
  // The same condition as in prepare, so the list names a difference picture exactly when its file
  // is set up. The last value is true for files written and false for files read.
  if (reference_ && !save_to_.empty()) out.push_back({at + " difference picture", diff_path(save_to_), true});
  if (!reference_path_.empty()) out.push_back({at + " compare-with", reference_path_, false});
}

// Steps are picked out by their type, so a new kind of step that reads or writes files has to be
// added here, or the check on clashing paths will not see them.
std::vector<RunPath> files_of(const Scenario& scenario) {
  std::vector<RunPath> out;
  const std::string input = input_file_of(scenario.input);
  if (!input.empty()) out.push_back({scenario.input_where.text() + ": input", input_path_in(scenario.input_dir, input), false});
  for (const auto& step : scenario.steps) {
    if (const auto* shot = dynamic_cast<const TakeScreenshotStep*>(step.get())) shot->files(out);
    if (const auto* set = dynamic_cast<const SetInputStep*>(step.get()); set && !set->file().empty())
      out.push_back({set->where.text() + ": set-input", set->file(), false});
  }
  return out;
}

std::string TakeScreenshotStep::text() const {
  std::string t = "take-screenshot:";
  if (!save_to_.empty()) t += " save-to " + save_to_;
  if (!reference_path_.empty()) t += " compare-with " + reference_path_;
  return t;
}

void TakeScreenshotStep::prepare(Run&) {
  if (!save_to_.empty()) file_ = std::make_unique<OutputFile>(save_to_, "take-screenshot");
  // Set up before anyone knows whether the pictures differ; start writes and commits it only if
  // they do.
  if (reference_ && !save_to_.empty()) diff_ = std::make_unique<OutputFile>(diff_path(save_to_), "take-screenshot");
}

StepResult TakeScreenshotStep::start(Run& run) {
  const PanelImage image = run.screen();
  Look look = run.settings().look;
  // The settings give the rest of the look, but the contrast is what the firmware has set on the
  // panel at this instant.
  look.contrast = run.simulation().panel().contrast();
  try {
    if (file_) {
      // PBM stores the bare panel image; PNG is rendered first and so shows the look and contrast.
      if (ends_with(save_to_, ".pbm")) {
        const std::string pbm = encode_pbm(image);
        file_->write(pbm.data(), pbm.size());
      } else {
        const std::vector<uint8_t> png = encode_png(render(image, look));
        file_->write(png.data(), png.size());
      }
      file_->commit();
      file_.reset();
    }
    // Comes after the saving, so the picture is on hand even when the comparison fails the step.
    if (reference_) {
      // Compares panel images and not rendered ones, so neither contrast nor look can cause a
      // difference.
      const int differing = differing_pixels(image, reference_->image);
      if (differing > 0) {
        std::string where;
        if (diff_) {
          const std::vector<uint8_t> png = encode_png(render_difference(image, reference_->image, look));
          diff_->write(png.data(), png.size());
          diff_->commit();
          where = "; difference picture in " + diff_->path();
          // Dropped only after path() has been read for the message.
          diff_.reset();
        }
        return StepResult::fail(std::to_string(differing) + " pixels differ from " + reference_path_ + where);
      }
    }
  } catch (const UsageError& e) {
    // A UsageError thrown while saving or comparing becomes an ordinary step failure instead of
    // leaving start as an exception.
    return StepResult::fail(e.what());
  }
  return StepResult::ok();
}

}  // namespace sim
