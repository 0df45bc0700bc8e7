// The scenario file's manual page, voltmon-scenario(5): every key and every step the reader
// knows (as its own messages name them) has an entry in the page with an example, and every
// example of the page is read by the scenario reader without a fault.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario_file.h"

namespace {

const std::string kSource = VOLTMON_SOURCE_DIR;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// scdoc's escapes undone in a literal block: a doubled backslash is one.
std::string unescaped(std::string line) {
  for (size_t at = 0; (at = line.find("\\\\", at)) != std::string::npos; ++at) line.erase(at, 1);
  return line;
}

// The page's entries of one section: each term ("*name:* ...", a tab-less line starting with
// '*') with the lines of the literal blocks beneath it.
std::map<std::string, std::vector<std::string>> entries(const std::string& page, const std::string& section) {
  std::map<std::string, std::vector<std::string>> found;
  std::istringstream lines(page);
  std::string line, term;
  bool in_section = false, literal = false;
  while (std::getline(lines, line)) {
    if (line.rfind("# ", 0) == 0) {
      in_section = line == "# " + section;
      continue;
    }
    if (!in_section) continue;
    const std::string trimmed = line.substr(std::min(line.find_first_not_of('\t'), line.size()));
    if (trimmed == "```") {
      literal = !literal;
      continue;
    }
    if (literal && !term.empty()) {
      found[term].push_back(unescaped(trimmed));
    } else if (line.rfind("*", 0) == 0) {
      const size_t end = line.find(":*");
      term = end == std::string::npos ? "" : line.substr(1, end - 1);
      if (!term.empty()) found[term];
    }
  }
  return found;
}

// The names a message of the reader lists in its parentheses: "unknown step 'x' (a, b, c)".
std::vector<std::string> names_in(const std::string& message) {
  const size_t open = message.rfind('('), close = message.rfind(')');
  std::vector<std::string> names;
  if (open == std::string::npos || close < open) return names;
  std::istringstream list(message.substr(open + 1, close - open - 1));
  for (std::string name; std::getline(list, name, ',');) names.push_back(name.substr(name.find_first_not_of(' ')));
  return names;
}

std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const sim::UsageError& e) {
    return e.what();
  }
  return "";
}

const std::string kPage = slurp(kSource + "/doc/voltmon-scenario.5.scd");
const std::string kDir = kSource + "/scenarios";

TEST(ScenarioPage, EveryStepTheReaderKnowsHasAnEntryWithExamplesThatItReads) {
  ASSERT_FALSE(kPage.empty());
  const std::vector<std::string> steps =
      names_in(refusal([] { sim::parse_step("no-such-step: 1", "page", kDir); }));
  ASSERT_GE(steps.size(), 10u) << "the reader's message lists its steps";
  const auto documented = entries(kPage, "STEPS");
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    const auto entry = documented.find(step);
    ASSERT_NE(entry, documented.end()) << "no entry in STEPS";
    ASSERT_FALSE(entry->second.empty()) << "no example";
    for (const std::string& example : entry->second) {
      ASSERT_EQ(example.rfind("- " + step + ":", 0), 0u) << example;
      EXPECT_EQ(refusal([&] { sim::parse_step(example.substr(2), "page", kDir); }), "") << example;
    }
  }
}

TEST(ScenarioPage, EveryKeyTheReaderKnowsHasAnEntryWithAnExampleThatItReads) {
  const std::vector<std::string> keys =
      names_in(refusal([] { sim::parse_scenario("no-such-key: 1\n", "page.yaml", kDir); }));
  ASSERT_GE(keys.size(), 8u) << "the reader's message lists its keys";
  const auto documented = entries(kPage, "KEYS");
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto entry = documented.find(key);
    ASSERT_NE(entry, documented.end()) << "no entry in KEYS";
    if (key == "steps") continue;  // every example of STEPS is one of its items
    ASSERT_FALSE(entry->second.empty()) << "no example";
    for (const std::string& example : entry->second)
      EXPECT_EQ(refusal([&] { sim::parse_scenario(example + "\nsteps:\n  - delay: 1s\n", "page.yaml", kDir); }), "")
          << example;
  }
}

TEST(ScenarioPage, TheWholeFileShownIsReadAndItsErrorsAreTheReadersOwn) {
  // The first literal block of the page is a whole scenario.
  const size_t from = kPage.find("```\n") + 4;
  const std::string yaml = unescaped(kPage.substr(from, kPage.find("```", from) - from));
  EXPECT_EQ(refusal([&] { sim::parse_scenario(yaml, "page.yaml", kDir); }), "") << yaml;

  // ERRORS shows a reader's message as the program prints it.
  const std::string message = refusal([] {
    sim::parse_scenario("name: t\nsteps:\n  - wait-serial: \"x\"\n  - wait-cycles: x\n", "tour.yaml", kDir);
  });
  EXPECT_NE(kPage.find("voltmon-sim: " + message), std::string::npos) << message;
}

}  // namespace
