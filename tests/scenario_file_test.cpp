// Scenario files as the loader reads them: durations with their units, the steps and their
// places, every kind of fault named with FILE:LINE:COLUMN; and the serial stream as waits
// see it (each wait continues after the previous match; expressions match whole lines).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sim/scenario_file.h"
#include "sim/run.h"
#include "sim/steps.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "scenario-file-" + name; }

// A blank may stand between number and unit ("1.5 s") or after the unit ("3ms "), but the unit
// must be one the parser knows: "3 sec" is refused. So is "1e8s", although its 1e17 ns would fit
// in a uint64_t.
TEST(ScenarioDuration, UnitsAreRequiredAndScaled) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only where `ok` is true; the 0 in the refused cases is filler.
    uint64_t ns;
  } cases[] = {
      {"3s", true, 3000000000ull},   {"250ms", true, 250000000ull}, {"20us", true, 20000ull},
      {"2min", true, 120000000000ull}, {"1.5 s", true, 1500000000ull}, {"0s", true, 0},
      {"3", false, 0},               {"", false, 0},                {"s", false, 0},
      {"-1s", false, 0},             {"3 sec", false, 0},           {"1e8s", false, 0},
      {"nan s", false, 0},           {"3ms ", true, 3000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A start value that no case expects, so a parser that returns true without setting the result
    // is caught, even for "0s", whose answer is 0.
    uint64_t ns = 12345;
    EXPECT_EQ(sim::parse_duration(c.text, ns), c.ok);
    if (c.ok) {
      EXPECT_EQ(ns, c.ns);
    }
  }
}

TEST(ScenarioFile, ReadsEveryStepWithItsLineAndThePowerUpWiring) {
  const std::string reference = temp("ref.pbm");
  // A binary PBM of 128 by 64 pixels at one bit each: 128 / 8 * 64 = 1024 bytes after the header.
  // It must exist before the parse, which already refuses a reference it cannot read; the
  // temporary stream closes, and so flushes, at the end of this statement.
  std::ofstream(reference, std::ios::binary) << "P4\n128 64\n" << std::string(1024, '\0');
  const std::string yaml = R"(name: a story
input: const:0.5
host: open-not-reading
timeout: 2min
no-panel: true
steps:
  - delay: 250ms
  - set-input: sine:1.65,1,2
  - host: close
  - wait-serial: "abc"
  - wait-serial: {regex: '^x[0-9]+$', timeout: 2s}
  - fail-on: {regex: 'E[0-9]'}
  - wait-cycles: 3
  - expect-report: {volts: [1, 2], raw: [0, 1023], lines: 4}
  - take-screenshot: {save-to: shot.png, compare-with: scenario-file-ref.pbm}
)";
  // The last argument is the directory in which the relative compare-with name is looked up, here
  // the one the reference was just written to.
  const sim::Scenario s = sim::parse_scenario(yaml, "story.yaml", ::testing::TempDir());
  EXPECT_EQ(s.name, "a story");
  EXPECT_EQ(s.input, "const:0.5");
  // One word sets three flags: open-not-reading means attached, with the port open, and nobody
  // taking the bytes.
  EXPECT_TRUE(s.host.attached && s.host.port_open && !s.host.reading);
  EXPECT_EQ(s.timeout_ns, 120 * board::kNsPerSecond);
  EXPECT_TRUE(s.no_panel);
  EXPECT_FALSE(s.no_display_memory);
  const std::vector<std::string> kinds = {"delay",    "set-input",   "host",         "wait-serial",    "wait-serial",
                                          "fail-on",  "wait-cycles", "expect-report", "take-screenshot"};
  // Fatal on purpose: the loop indexes s.steps by the length of `kinds`, and a shorter list would
  // be read past its end.
  ASSERT_EQ(s.steps.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(s.steps[i]->kind(), kinds[i]);
    EXPECT_EQ(s.steps[i]->where.file, "story.yaml");
    EXPECT_EQ(s.steps[i]->where.line, static_cast<int>(7 + i));
    EXPECT_EQ(s.steps[i]->where.column, 5);
  }
  // An expression is shown between slashes, and the step's own 2s timeout is left out of the text.
  EXPECT_EQ(s.steps[4]->text(), "wait-serial: /^x[0-9]+$/");
  EXPECT_FALSE(s.steps[0]->instant());
  EXPECT_TRUE(s.steps[1]->instant());

  // With only `steps` given, the name falls back to the file name passed in, the input to a
  // constant 0, the host to one that reads, and the timeout to 60 s.
  const sim::Scenario defaults = sim::parse_scenario("steps:\n  - delay: 1s\n", "d.yaml", "");
  EXPECT_EQ(defaults.name, "d.yaml");
  EXPECT_EQ(defaults.input, "const:0");
  EXPECT_TRUE(defaults.host.reading);
  EXPECT_EQ(defaults.timeout_ns, 60 * board::kNsPerSecond);
}

TEST(ScenarioFile, FaultsAreNamedWithFileLineAndColumn) {
  // Places count from 1 and point at the part at fault: in "  - delay: 3" the key starts at column
  // 5 and the value at 12, so a missing unit is reported at 2:12, while an unknown step is
  // reported at its key, column 5.
  struct Case {
    const char* what;
    std::string yaml;
    std::string message;  // expected in the error, after "f.yaml:"
  } cases[] = {
      {"not YAML", "steps: [delay: 1s\n", "f.yaml:2:1: not valid YAML"},
      {"not a map", "- delay: 1s\n", "f.yaml:1:1: expected a scenario"},
      {"no steps", "name: x\n", "f.yaml:1:1: no steps"},
      {"empty steps", "steps: []\n", "f.yaml:1:8: steps: the list is empty"},
      {"unknown key", "steps:\n  - delay: 1s\nspeed: 3\n", "f.yaml:3:1: unknown key 'speed'"},
      {"key twice", "name: a\nname: b\nsteps:\n  - delay: 1s\n", "f.yaml:2:1: scenario: 'name' given twice"},
      {"unknown step", "steps:\n  - delay: 1s\n  - jump: 3\n", "f.yaml:3:5: unknown step 'jump'"},
      {"two kinds in one step", "steps:\n  - {delay: 1s, host: open}\n", "f.yaml:2:5: a step is one 'kind: value' pair"},
      {"bare number", "steps:\n  - delay: 3\n", "f.yaml:2:12: delay: '3' has no unit"},
      {"bad duration", "steps:\n  - delay: soon\n", "f.yaml:2:12: delay: expected a duration"},
      {"bad timeout", "timeout: 10\nsteps:\n  - delay: 1s\n", "f.yaml:1:10: timeout: '10' has no unit"},
      {"zero timeout", "timeout: 0s\nsteps:\n  - delay: 1s\n", "f.yaml:1:10: timeout: must be above 0"},
      {"bad source", "steps:\n  - set-input: wobble\n", "f.yaml:2:16: set-input 'wobble'"},
      {"bad power-up source", "input: sine:1\nsteps:\n  - delay: 1s\n", "f.yaml:1:8: input sine"},
      {"missing counts file", "input: counts:nowhere.txt\nsteps:\n  - delay: 1s\n", "nowhere.txt: cannot read"},
      {"bad host action", "steps:\n  - host: unplug\n", "f.yaml:2:11: host: 'unplug'"},
      {"bad power-up host", "host: sometimes\nsteps:\n  - delay: 1s\n", "f.yaml:1:7: host: 'sometimes'"},
      {"wait-serial list", "steps:\n  - wait-serial: [a, b]\n", "f.yaml:2:18: wait-serial: expected a map"},
      {"wait-serial unknown key", "steps:\n  - wait-serial: {txt: a}\n", "f.yaml:2:19: wait-serial: unknown key 'txt'"},
      {"wait-serial text and regex", "steps:\n  - wait-serial: {text: a, regex: b}\n",
       "wait-serial: give either text or regex"},
      {"wait-serial nothing", "steps:\n  - wait-serial: {timeout: 1s}\n", "f.yaml:2:18: wait-serial: needs text or regex"},
      {"bad regex", "steps:\n  - fail-on: {regex: '(['}\n", "f.yaml:2:22: fail-on regex: not a regular expression this simulator can match: missing ]"},
      {"empty text", "steps:\n  - wait-serial: ''\n", "f.yaml:2:18: wait-serial: empty text"},
      {"cycles not a number", "steps:\n  - wait-cycles: many\n", "f.yaml:2:18: wait-cycles: expected a whole number"},
      {"cycles zero", "steps:\n  - wait-cycles: 0\n", "wait-cycles: expected a whole number 1.."},
      {"report field unknown", "steps:\n  - expect-report: {amps: [1, 2]}\n", "expect-report: unknown key 'amps'"},
      {"report range shape", "steps:\n  - expect-report: {volts: 1.2}\n", "f.yaml:2:28: expect-report volts: expected [MIN, MAX]"},
      {"report range order", "steps:\n  - expect-report: {volts: [2, 1]}\n", "expect-report volts: MIN is above MAX"},
      {"report range word", "steps:\n  - expect-report: {volts: [a, 1]}\n", "expect-report volts: expected a number, got 'a'"},
      {"report no field", "steps:\n  - expect-report: {lines: 3}\n", "expect-report: needs at least one"},
      {"screenshot kind", "steps:\n  - take-screenshot: shot.bmp\n", "f.yaml:2:22: take-screenshot: 'shot.bmp'"},
      {"screenshot reference missing", "steps:\n  - take-screenshot: {compare-with: nope.pbm}\n", "nope.pbm: cannot read"},
      {"screenshot nothing", "steps:\n  - take-screenshot: {}\n", "take-screenshot: needs save-to or compare-with"},
      {"a step without its value", "steps:\n  - delay:\n", "f.yaml:2:5: delay: needs a value"},
      {"a key without its value", "name:\nsteps:\n  - delay: 1s\n", "f.yaml:1:1: name: needs a value"},
      {"flag not boolean", "no-panel: yes please\nsteps:\n  - delay: 1s\n", "f.yaml:1:11: no-panel: expected true or false"},
  };
  // Each message is searched for anywhere in the error, so an entry may stop early or leave out
  // the place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      sim::parse_scenario(c.yaml, "f.yaml", "");
      // Reached only when the parse returned normally. It records the failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ScenarioFile, InputFilesAreFoundBesideTheScenario) {
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/scenario-file-counts.txt") << "5\n";
  const std::string path = dir + "/scenario-file-beside.yaml";
  // The same bare file name is used at power-up and in a step, so both lookups have to start from
  // the scenario's directory.
  std::ofstream(path) << "input: counts:scenario-file-counts.txt\nsteps:\n  - set-input: counts:scenario-file-counts.txt\n";
  const sim::Scenario s = sim::load_scenario(path);
  // Cutting the path at its last slash gives `dir` back even if `dir` itself ends in one: "/tmp/"
  // makes "/tmp//scenario-file-beside.yaml", whose directory part is "/tmp/" again.
  EXPECT_EQ(s.input_dir + "/", dir + "/");
  EXPECT_EQ(s.file, path);

  try {
    sim::load_scenario(dir + "/no-such-scenario.yaml");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const sim::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-scenario.yaml: cannot read"), std::string::npos) << e.what();
  }
}

TEST(ScenarioFile, OneStepFromTextAsACommand) {
  // A step is given without its list dash, as a plain pair or in braces. The second argument
  // stands where a file name would in messages.
  EXPECT_EQ(sim::parse_step("set-input: const:1.2", "web")->text(), "set-input: const:1.2");
  EXPECT_EQ(sim::parse_step("{host: close}", "web")->kind(), "host");
  try {
    sim::parse_step("host: sideways", "web");
    ADD_FAILURE();
  } catch (const sim::UsageError& e) {
    // rfind from position 0 tests for a prefix, so the message must begin with the source name.
    // The value follows "host: ", six characters, hence column 7.
    EXPECT_EQ(std::string(e.what()).rfind("web:1:7: host: 'sideways'", 0), 0u) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------

bool take(sim::SerialCursor& cursor, const sim::SerialPattern& p) { return cursor.take(p); }
// The length comes from the string, so a NUL byte among the bytes would be passed on too.
void feed(sim::SerialCursor& cursor, const std::string& bytes) {
  cursor.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(SerialCursor, EachWaitContinuesAfterThePreviousMatch) {
  sim::SerialCursor cursor;
  feed(cursor, "A1 B1\r\nA2 B");
  const auto A = sim::SerialPattern::literal("A");
  const auto B = sim::SerialPattern::literal("B");
  EXPECT_TRUE(take(cursor, A));   // A1
  EXPECT_TRUE(take(cursor, B));   // B1
  EXPECT_TRUE(take(cursor, A));   // A2
  EXPECT_TRUE(take(cursor, B));   // the B at the end
  // The fourth match used up the last B received, so nothing is left to find until the next feed
  // brings "2 B3" with a new one.
  EXPECT_FALSE(take(cursor, B)) << "a match is used once";
  feed(cursor, "2 B3");
  EXPECT_TRUE(take(cursor, B));

  // A text split over chunks, byte by byte, including inside a UTF-8 character.
  sim::SerialCursor split;
  const std::string text = "零点校准值: 12.50";
  const auto whole = sim::SerialPattern::literal(text);
  for (size_t i = 0; i < text.size(); ++i) {
    // Tried before each byte is added, so it sees 0 to 21 of the text's 22 bytes and must miss
    // every time. A miss must not use up the partial text, or the final take could not match.
    EXPECT_FALSE(take(split, whole));
    feed(split, text.substr(i, 1));
  }
  EXPECT_TRUE(take(split, whole));
}

TEST(SerialCursor, ExpressionsMatchWholeLinesOnly) {
  const auto line = sim::SerialPattern::expression("^V=[0-9]+$");
  sim::SerialCursor cursor;
  feed(cursor, "V=12");
  // "V=12" would already satisfy the expression; it is held back because more digits or other
  // characters may still follow.
  EXPECT_FALSE(take(cursor, line)) << "the line has not ended yet";
  // This ends the first line as "V=12x" and starts the next, which the following feed completes as
  // "V=34".
  feed(cursor, "x\r\nV=3");
  EXPECT_FALSE(take(cursor, line)) << "V=12x is not a match";
  feed(cursor, "4\r\n");
  EXPECT_TRUE(take(cursor, line)) << "the CR of CR LF is not part of the line";
  feed(cursor, "noise V=1\r\n");
  // The anchor refers to the start of the line, and "noise " stands before the V.
  EXPECT_FALSE(take(cursor, line));
  cursor.begin();  // the next wait looks again at what the last one passed over
  EXPECT_TRUE(take(cursor, sim::SerialPattern::expression("V=1"))) << "unanchored: anywhere in the line";
}

TEST(SerialCursor, FindsTextAfterMoreThanItKeepsHasArrived) {
  sim::SerialCursor cursor;
  const std::string chunk(4096, 'x');
  // 600 * 4096 = 2,457,600 bytes arrive with no take in between, so the cursor's place has to stay
  // valid through feeding alone.
  for (int i = 0; i < 600; ++i) feed(cursor, chunk);  // 2.4 MB without a match
  feed(cursor, "END");
  EXPECT_TRUE(take(cursor, sim::SerialPattern::literal("END")));
}

}  // namespace
