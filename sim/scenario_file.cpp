// The YAML form of scenarios, read with yaml-cpp.
#include "sim/scenario_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "sim/input_file.h"
#include "sim/inputs.h"
#include "sim/steps.h"

namespace sim {

// Reads the number with strtod and takes whatever follows it as the unit, with spaces around the
// unit dropped: "1.5 ms" gives 1.5 and "ms", so 1,500,000 ns. On false, ns is left as it was. A
// bare number is refused too; duration() works out afterwards whether a missing unit was the
// reason.
bool parse_duration(const std::string& text, uint64_t& ns) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // errno has to be cleared before strtod, which sets it on a range error but does not reset it on
  // success. isfinite is asked as well because strtod accepts "inf" and "nan" without an error.
  if (end == begin || errno != 0 || !std::isfinite(v) || v < 0) return false;
  std::string unit = end;
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  while (!unit.empty() && unit.back() == ' ') unit.pop_back();
  double scale;
  if (unit == "us")
    scale = 1e3;
  else if (unit == "ms")
    scale = 1e6;
  else if (unit == "s")
    scale = 1e9;
  else if (unit == "min")
    scale = 60e9;
  else
    return false;
  const double total = v * scale;
  // Checked before the conversion: the bound is 1e16 ns, well inside what llround can return
  // (about 9.2e18), so the cast below cannot overflow.
  if (total > 1e7 * 1e9) return false;  // more than 10,000,000 seconds
  ns = static_cast<uint64_t>(std::llround(total));
  return true;
}

namespace {

// Where a node was written, and errors there.
struct Context {
  std::string file;
  std::string dir;
  // Expressions read so far: each has a matcher of bounded memory, and so has the scenario.
  mutable size_t expressions = 0;

  Where where(const YAML::Node& node) const {
    Where w;
    w.file = file;
    const YAML::Mark m = node.Mark();
    w.line = m.line >= 0 ? m.line + 1 : 1;
    w.column = m.column >= 0 ? m.column + 1 : 1;
    return w;
  }
  // Being noreturn, a failing branch can be the last statement of a function that returns a value,
  // as in flag() and step_of().
  [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
    throw UsageError(where(node).text() + ": " + what);
  }
  [[noreturn]] void fail(const Where& w, const std::string& what) const { throw UsageError(w.text() + ": " + what); }
  // Relative input files are in the scenario's folder.
  std::string input_path(const std::string& path) const {
    // With dir "bench", "ref.png" becomes "bench/ref.png", while "/tmp/ref.png" stays as it is. An
    // empty dir leaves a relative path to the working directory.
    return dir.empty() || path.empty() || path[0] == '/' ? path : dir + "/" + path;
  }
};

// A key: value pair with the places of both.
struct Entry {
  std::string key;
  // Kept so that a complaint about the key itself (unknown, or in conflict with another) points at
  // the key, and one about its content at the value.
  YAML::Node key_node;
  YAML::Node value;
};

// The entries of a map, refusing anything but a map and keys given twice.
std::vector<Entry> entries(const Context& c, const YAML::Node& node, const std::string& what) {
  if (!node.IsMap()) c.fail(node, what + ": expected a map of keys");
  std::vector<Entry> out;
  std::set<std::string> seen;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) c.fail(kv.first, what + ": a key must be a plain word");
    const std::string key = kv.first.Scalar();
    if (!seen.insert(key).second) c.fail(kv.first, what + ": '" + key + "' given twice");
    // A key with nothing after its colon is a null node and stops here, so the parsers need no
    // check for it. An empty map {} is not null and passes, which "power-cycle: {}" relies on.
    if (kv.second.IsNull()) c.fail(kv.first, key + ": needs a value");
    out.push_back({key, kv.first, kv.second});
  }
  return out;
}

// Hands back the text as written, quoted or not. Numbers, durations and booleans are then parsed
// from that text by the helpers below, so their errors can quote it.
std::string scalar(const Context& c, const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) c.fail(node, what + ": expected a single value");
  return node.Scalar();
}

std::string text_value(const Context& c, const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(c, node, what);
  // A quoted empty string is a scalar and not null, so entries() lets it through; this is where it
  // stops.
  if (text.empty()) c.fail(node, what + ": empty text");
  return text;
}

uint64_t duration(const Context& c, const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(c, node, what);
  uint64_t ns = 0;
  if (!parse_duration(text, ns)) {
    // A second parse, to choose the message: if strtod uses up the whole text, as with "10", the
    // unit is what is missing. For "10 parsecs" or "soon" something is left over, and the general
    // message is given.
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0')
      c.fail(node, what + ": '" + text + "' has no unit (write it as " + text + "s, " + text + "ms, " + text +
                       "us or " + text + "min)");
    c.fail(node, what + ": expected a duration such as 3s, 250ms, 20us or 2min, got '" + text + "'");
  }
  return ns;
}

uint64_t whole(const Context& c, const YAML::Node& node, const std::string& what, uint64_t low, uint64_t high) {
  const std::string text = scalar(c, node, what);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value round, hence the look at the first
  // character. On overflow it returns the largest value, which the range check would let pass when
  // high is UINT64_MAX (the seed), so errno has to be asked too. The test of *end refuses "3.5"
  // and "3x".
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || v < low || v > high)
    c.fail(node, what + ": expected a whole number " + std::to_string(low) + ".." + std::to_string(high) + ", got '" +
                     text + "'");
  return v;
}

double number(const Context& c, const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(c, node, what);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The test for empty text is needed because strtod then stops at the terminator, which looks
  // like a number read to its end.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v))
    c.fail(node, what + ": expected a number, got '" + text + "'");
  return v;
}

bool flag(const Context& c, const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(c, node, what);
  if (text == "true") return true;
  if (text == "false") return false;
  c.fail(node, what + ": expected true or false, got '" + text + "'");
}

// A text or an expression, refused where it was written when it is beyond the bounds or
// cannot be matched.
SerialPattern pattern_at(const Context& c, const YAML::Node& node, const std::string& what, bool is_regex) {
  const std::string source = text_value(c, node, what);
  // The count belongs to the Context, so it adds up over all the steps of a scenario. It goes up
  // before it is compared: expression number kMaxExpressions is still accepted and the next one
  // refused.
  if (is_regex && ++c.expressions > kMaxExpressions)
    c.fail(node, what + ": more than " + std::to_string(kMaxExpressions) + " expressions in one scenario");
  try {
    return is_regex ? SerialPattern::expression(source) : SerialPattern::literal(source);
  } catch (const SerialPattern::Refused& e) {
    c.fail(node, what + ": " + e.what());
  }
}

// An input SOURCE text, checked by building it.
template <typename Make>
auto with_input_errors(const Context& c, const YAML::Node& node, Make&& make) {
  // The builder's UsageError does not know where the text stood, so it is thrown again with the
  // node's place in front. What was built is returned: parse_set_input keeps it, while the
  // scenario's input key drops it and wants just the check.
  try {
    return make();
  } catch (const UsageError& e) {
    c.fail(node, e.what());
  }
}

// The converter's keys, at power-up (adc) and in set-adc steps: offset, gain, noise (counts of
// the 12-bit result, per cent), dnl ("CODE:WIDTH,..." or none) and seed.
AdcChange adc_change(const Context& c, const YAML::Node& v, const std::string& what) {
  AdcChange change;
  for (const Entry& e : entries(c, v, what)) {
    const std::string key = what + " " + e.key;
    // An empty problem means the value is within the limit. The message quotes the text as
    // written, not the number parsed from it.
    const auto limited = [&](const board::AdcLimit& limit) {
      const double x = number(c, e.value, key);
      const std::string problem = limit.problem(x);
      if (!problem.empty()) c.fail(e.value, key + ": " + problem + ", got '" + e.value.Scalar() + "'");
      return x;
    };
    if (e.key == "offset") {
      change.offset = limited(board::kAdcOffsetLimit);
    } else if (e.key == "gain") {
      change.gain = limited(board::kAdcGainLimit);
    } else if (e.key == "noise") {
      change.noise = limited(board::kAdcNoiseLimit);
    } else if (e.key == "dnl") {
      const std::string text = text_value(c, e.value, key);
      std::vector<board::AdcDnlCode> dnl;
      // "none" skips the list parser and leaves dnl empty; the empty list is still assigned to the
      // change.
      const std::string problem = text == "none" ? "" : board::parse_dnl_list(text, dnl);
      if (!problem.empty()) c.fail(e.value, key + ": " + problem);
      change.dnl = std::move(dnl);
    } else if (e.key == "seed") {
      // Read as an integer and not through number(): a double is exact only up to 2^53, and a seed
      // may use all 64 bits.
      change.seed = whole(c, e.value, key, 0, UINT64_MAX);
    } else {
      c.fail(e.key_node, what + ": unknown key '" + e.key + "' (offset, gain, noise, dnl, seed)");
    }
  }
  // An empty map gets through entries() without a turn of the loop, so it is refused here.
  if (change.empty()) c.fail(v, what + ": needs at least one of offset, gain, noise, dnl, seed");
  return change;
}

// --- The step kinds' YAML forms. ---

using StepParser = std::unique_ptr<Step> (*)(const Context&, const YAML::Node& value, const std::string& kind);

std::unique_ptr<Step> parse_delay(const Context& c, const YAML::Node& v, const std::string& kind) {
  return std::make_unique<DelayStep>(duration(c, v, kind));
}

std::unique_ptr<Step> parse_set_input(const Context& c, const YAML::Node& v, const std::string& kind) {
  const std::string source = text_value(c, v, kind);
  // The step is built inside the callback so that a bad source is reported at this value while the
  // scenario is read, before any run.
  return with_input_errors(c, v, [&] { return std::make_unique<SetInputStep>(source, c.dir); });
}

std::unique_ptr<Step> parse_set_adc(const Context& c, const YAML::Node& v, const std::string& kind) {
  return std::make_unique<SetAdcStep>(adc_change(c, v, kind));
}

std::unique_ptr<Step> parse_host(const Context& c, const YAML::Node& v, const std::string& kind) {
  const std::string name = scalar(c, v, kind);
  // Looked at before HostStep::parse because it makes a step of another class. The names here are
  // actions; the host key at power-up takes states instead (host_at_power_up).
  if (name == "touch-1200") return std::make_unique<TouchStep>(true);
  const auto action = HostStep::parse(name);
  if (!action)
    c.fail(v, kind + ": '" + name + "': expected open, close, stop-reading, resume-reading or touch-1200");
  return std::make_unique<HostStep>(*action);
}

// power-cycle: {off: D}; {} is off for 100 ms.
std::unique_ptr<Step> parse_power_cycle(const Context& c, const YAML::Node& v, const std::string& kind) {
  // Stands unless an off key replaces it, so an empty map is a complete step.
  uint64_t off = PowerCycleStep::kDefaultOffNs;
  for (const Entry& e : entries(c, v, kind)) {
    if (e.key == "off")
      off = duration(c, e.value, kind + " off");
    else
      c.fail(e.key_node, kind + ": unknown key '" + e.key + "' (off)");
  }
  return std::make_unique<PowerCycleStep>(off, true);
}

// TEXT, or a map with text or regex (and a timeout where `timeout` is given).
SerialPattern serial_pattern(const Context& c, const YAML::Node& v, const std::string& kind, uint64_t* timeout) {
  // The short form is a literal text; an expression has to be asked for with the regex key.
  if (v.IsScalar()) return pattern_at(c, v, kind, false);
  std::optional<SerialPattern> pattern;
  for (const Entry& e : entries(c, v, kind)) {
    if (e.key == "text" || e.key == "regex") {
      // entries() has already refused the same key twice, so a pattern present here came from the
      // other of the two keys.
      if (pattern) c.fail(e.key_node, kind + ": give either text or regex, not both");
      pattern = pattern_at(c, e.value, kind + " " + e.key, e.key == "regex");
    } else if (e.key == "timeout" && timeout) {
      *timeout = duration(c, e.value, kind + " timeout");
    } else {
      // Without a place to put a timeout, that key ends up here as unknown, and the list of keys
      // in the message leaves it out.
      c.fail(e.key_node, kind + ": unknown key '" + e.key + (timeout ? "' (text, regex, timeout)" : "' (text, regex)"));
    }
  }
  if (!pattern) c.fail(v, kind + ": needs text or regex");
  return std::move(*pattern);
}

std::unique_ptr<Step> parse_wait_serial(const Context& c, const YAML::Node& v, const std::string& kind) {
  uint64_t timeout = 10 * board::kNsPerSecond;
  // A statement of its own, because serial_pattern may overwrite timeout. As an argument beside
  // timeout in the call below it could be evaluated after timeout was read, and the 10 s default
  // would win.
  SerialPattern pattern = serial_pattern(c, v, kind, &timeout);
  return std::make_unique<WaitSerialStep>(std::move(pattern), timeout);
}

std::unique_ptr<Step> parse_fail_on(const Context& c, const YAML::Node& v, const std::string& kind) {
  // A null timeout makes serial_pattern refuse that key.
  return std::make_unique<FailOnStep>(serial_pattern(c, v, kind, nullptr));
}

std::unique_ptr<Step> parse_wait_cycles(const Context& c, const YAML::Node& v, const std::string& kind) {
  return std::make_unique<WaitCyclesStep>(whole(c, v, kind, 1, 1000000000));
}

std::unique_ptr<Step> parse_expect_report(const Context& c, const YAML::Node& v, const std::string& kind) {
  std::vector<ExpectReportStep::Range> ranges;
  size_t lines = 1;
  for (const Entry& e : entries(c, v, kind)) {
    std::optional<ReportField> field;
    // The keys are compared with field_name(), so a range is asked for under the name that
    // function gives the field.
    for (ReportField f : {ReportField::raw, ReportField::calibrated, ReportField::filtered, ReportField::volts})
      if (e.key == field_name(f)) field = f;
    if (field) {
      const std::string what = kind + " " + e.key;
      if (!e.value.IsSequence() || e.value.size() != 2) c.fail(e.value, what + ": expected [MIN, MAX]");
      const double lo = number(c, e.value[0], what), hi = number(c, e.value[1], what);
      // Equal bounds pass. Since entries() refuses repeated keys, a field has at most one range.
      if (lo > hi) c.fail(e.value, what + ": MIN is above MAX");
      ranges.push_back({*field, lo, hi});
    } else if (e.key == "lines") {
      lines = whole(c, e.value, kind + " lines", 1, 100000);
    } else {
      c.fail(e.key_node, kind + ": unknown key '" + e.key + "' (raw, calibrated, filtered, volts, lines)");
    }
  }
  // "lines" alone gives nothing to compare, so it is not enough.
  if (ranges.empty()) c.fail(v, kind + ": needs at least one of raw, calibrated, filtered, volts: [MIN, MAX]");
  return std::make_unique<ExpectReportStep>(std::move(ranges), lines);
}

std::unique_ptr<Step> parse_take_screenshot(const Context& c, const YAML::Node& v, const std::string& kind) {
  // Empty means not given. text_value refuses empty values, so a key that was written cannot be
  // mistaken for one left out.
  std::string save_to, reference;
  YAML::Node at = v;
  if (v.IsScalar()) {
    save_to = text_value(c, v, kind);
  } else {
    for (const Entry& e : entries(c, v, kind)) {
      if (e.key == "save-to") {
        save_to = text_value(c, e.value, kind + " save-to");
        at = e.value;
      } else if (e.key == "compare-with") {
        // The reference is looked for in the scenario's folder, whereas save-to is passed on as
        // written.
        reference = c.input_path(text_value(c, e.value, kind + " compare-with"));
        at = e.value;
      } else {
        c.fail(e.key_node, kind + ": unknown key '" + e.key + "' (save-to, compare-with)");
      }
    }
    if (save_to.empty() && reference.empty()) c.fail(v, kind + ": needs save-to or compare-with");
  }
  try {
    return std::make_unique<TakeScreenshotStep>(save_to, reference);
  } catch (const UsageError& e) {
    c.fail(at, kind + ": " + e.what());
  }
}

// Adding a kind here makes it both readable and listed: step_of searches this table and step_names
// builds the lists in error messages from it. The parser is handed the key as its kind, for use in
// its messages.
struct StepKind {
  const char* name;
  StepParser parse;
};

// Every step a scenario can hold: one line a kind.
const StepKind kStepKinds[] = {
    {"delay", parse_delay},
    {"set-input", parse_set_input},
    {"set-adc", parse_set_adc},
    {"host", parse_host},
    {"wait-serial", parse_wait_serial},
    {"fail-on", parse_fail_on},
    {"wait-cycles", parse_wait_cycles},
    {"expect-report", parse_expect_report},
    {"take-screenshot", parse_take_screenshot},
    {"power-cycle", parse_power_cycle},
};

std::string step_names() {
  std::string names;
  for (const StepKind& k : kStepKinds) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

std::unique_ptr<Step> step_of(const Context& c, const YAML::Node& node) {
  // Two keys in one list item, such as a delay and a host without a dash between them, are refused
  // rather than run in some order.
  if (!node.IsMap() || node.size() != 1)
    c.fail(node, "a step is one 'kind: value' pair (" + step_names() + ")");
  // The size is known to be 1, so front() has an entry. Going through entries() adds its checks
  // for a plain key and a value that is not null.
  const Entry e = entries(c, node, "step").front();
  for (const StepKind& k : kStepKinds)
    if (e.key == k.name) {
      std::unique_ptr<Step> step = k.parse(c, e.value, e.key);
      // Set after the parser has returned, so a step's constructor cannot use its own where;
      // errors while parsing take their place from the nodes.
      step->where = c.where(e.key_node);
      return step;
    }
  c.fail(e.key_node, "unknown step '" + e.key + "' (" + step_names() + ")");
}

HostState host_at_power_up(const Context& c, const YAML::Node& node) {
  const std::string name = scalar(c, node, "host");
  // The three values are attached, port_open and reading, in that order. "closed" leaves reading
  // true with the port not open; "none" clears all three.
  if (name == "reading") return {true, true, true};
  if (name == "none") return {false, false, false};
  if (name == "open-not-reading") return {true, true, false};
  if (name == "closed") return {true, false, true};
  c.fail(node, "host: '" + name + "': expected reading, none, open-not-reading or closed");
}

YAML::Node load_yaml(const Context& c, const std::string& yaml) {
  try {
    return YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    // No node exists when loading fails, so the place comes from the exception's own mark, shifted
    // to count from 1. e.msg is used because what() would add yaml-cpp's own wording of the place.
    Where w;
    w.file = c.file;
    w.line = e.mark.line >= 0 ? e.mark.line + 1 : 1;
    w.column = e.mark.column >= 0 ? e.mark.column + 1 : 1;
    c.fail(w, "not valid YAML: " + e.msg);
  }
}

}  // namespace

// Starts from the defaults of Scenario and lets each top-level key replace its part, in any order.
// The limits_end_normally and run_to_limit flags stay false, so a file's run ends with its last
// step, and a timeout reached while a step waits is a failure.
Scenario parse_scenario(const std::string& yaml, const std::string& file, const std::string& dir) {
  const Context c{file, dir};
  const YAML::Node root = load_yaml(c, yaml);
  Scenario s;
  s.file = file;
  s.where.file = file;
  s.where.line = s.where.column = 1;
  s.input_dir = dir;
  // Until an input key is read, the default input is placed at the scenario as a whole.
  s.input_where = s.where;
  {
    const size_t slash = file.rfind('/');
    // The default name keeps the extension: "bench/warm.yaml" becomes "warm.yaml".
    s.name = slash == std::string::npos ? file : file.substr(slash + 1);
  }
  // An empty file loads as a null node and ends here, with a message that says what a scenario
  // looks like, before entries() could give its shorter one.
  if (!root.IsMap()) c.fail(s.where, "expected a scenario: a map with steps (and name, input, host, timeout)");
  bool have_steps = false;
  for (const Entry& e : entries(c, root, "scenario")) {
    if (e.key == "name") {
      s.name = text_value(c, e.value, "name");
    } else if (e.key == "input") {
      s.input = text_value(c, e.value, "input");
      s.input_where = c.where(e.value);
      // Built just to be checked and then dropped; the scenario keeps the text.
      with_input_errors(c, e.value, [&] { return make_input(s.input, "input", dir); });
    } else if (e.key == "host") {
      s.host = host_at_power_up(c, e.value);
    } else if (e.key == "timeout") {
      s.timeout_ns = duration(c, e.value, "timeout");
      if (s.timeout_ns == 0) c.fail(e.value, "timeout: must be above 0");
    } else if (e.key == "no-panel") {
      s.no_panel = flag(c, e.value, "no-panel");
    } else if (e.key == "no-display-memory") {
      s.no_display_memory = flag(c, e.value, "no-display-memory");
    } else if (e.key == "adc") {
      // Applied on top of the power-up defaults already in s.
      adc_change(c, e.value, "adc").apply(s.adc, s.adc_seed);
    } else if (e.key == "steps") {
      if (!e.value.IsSequence()) c.fail(e.value, "steps: expected a list of steps");
      // One Context serves the whole list, which is what makes the bound on expressions hold for
      // the scenario and not for each step.
      for (const YAML::Node& step : e.value) s.steps.push_back(step_of(c, step));
      if (s.steps.empty()) c.fail(e.value, "steps: the list is empty");
      have_steps = true;
    } else {
      c.fail(e.key_node, "unknown key '" + e.key +
                             "' (name, input, host, timeout, no-panel, no-display-memory, adc, steps)");
    }
  }
  // An empty list has been refused above, so this is the case of no steps key at all.
  if (!have_steps) c.fail(s.where, "no steps: a scenario needs a list of steps");
  char limit[48];
  // Written after the loop so that it also covers the default: 60 s gives "the timeout of 60 s",
  // and a timeout of 1500ms gives "the timeout of 1.5 s". limit_reached() in sim/run.h shows the
  // sentence it becomes part of.
  std::snprintf(limit, sizeof(limit), "the timeout of %g s", static_cast<double>(s.timeout_ns) / 1e9);
  s.time_limit_text = limit;
  return s;
}

Scenario load_scenario(const std::string& path) {
  const std::string text = read_input_file(path, path, {kScenarioMaxBytes, 0, "a scenario"});
  const size_t slash = path.rfind('/');
  // "bench/warm.yaml" gives the folder "bench"; a path without a slash gives an empty one, and
  // relative files are then sought from the working directory.
  return parse_scenario(text, path, slash == std::string::npos ? "" : path.substr(0, slash));
}

// Reads a single pair such as "host: close" with the same table as the files, so steps that wait
// are parsed too; Run::post is what turns those away. Errors name origin as the file, with lines
// counted within this text, and the count of expressions starts afresh at each call.
std::unique_ptr<Step> parse_step(const std::string& yaml, const std::string& origin, const std::string& dir) {
  const Context c{origin, dir};
  return step_of(c, load_yaml(c, yaml));
}

}  // namespace sim
