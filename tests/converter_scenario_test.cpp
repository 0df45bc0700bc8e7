// The converter's errors in scenario files: the adc key at power-up, the set-adc step that
// changes them at an exact virtual instant, and the faults a file can hold.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/error.h"
#include "sim/scenario_file.h"
#include "sim/steps.h"
#include "sim/subprocess.h"
#include "sim_process.h"

namespace {

// The prefix keeps these files apart from those of other tests that write to the same temporary
// directory.
std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "adc-scenario-" + name; }

// The first two columns of one CSV line: its time in virtual seconds and the 10-bit reading before
// any zero correction.
struct Row {
  double seconds;
  int raw;
};

// Drops the header and keeps the file's order, so index i means the same line in runs of equal
// length. A file that cannot be opened gives an empty vector, not a failure, which is why the
// callers assert a minimum number of rows before they compare.
std::vector<Row> csv_rows(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    Row r;
    char comma;
    std::istringstream fields(line);
    // The char takes the separator between the two numbers; the columns after the second stay
    // unread.
    fields >> r.seconds >> comma >> r.raw;
    rows.push_back(r);
  }
  return rows;
}

// The raw counts of a run on a noisy converter whose seed a set-adc step sets at second 3.
std::vector<Row> rows_with_seed_step(const std::string& name, int seed_at_power_up, int seed_at_3s) {
  const std::string file = temp(name + ".yaml"), csv = temp(name + ".csv");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the simulator opens it.
  std::ofstream(file) << "input: const:1.0\n"
                      << "adc: {noise: 40, seed: " << seed_at_power_up << "}\n"
                      << "steps:\n"
                      << "  - delay: 3s\n"
                      << "  - set-adc: {seed: " << seed_at_3s << "}\n"
                      << "  - delay: 2s\n";
  const sim::ProcessResult r = sim_run({"--scenario", file, "--serial", "/dev/null", "--csv", csv, "--quiet"});
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed run
  // the caller's checks on the row count stop the test.
  EXPECT_EQ(r.status, 0) << r.err;
  return csv_rows(csv);
}

TEST(ConverterScenario, ASeedSetMidRunStartsTheNoiseAfresh) {
  // Runs a and b share the power-up seed and part at the step; a and c start differently and share
  // the step's seed. The first pair shows that the step changes the noise, the second that nothing
  // of the earlier noise survives it.
  const std::vector<Row> a = rows_with_seed_step("seed-8", 7, 8), b = rows_with_seed_step("seed-9", 7, 9),
                         c = rows_with_seed_step("seed-1-8", 1, 8);
  // Equal lengths make the indexing of b and c by a's rows valid below.
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  ASSERT_GT(a.size(), 30u);
  size_t differ_after = 0, same_as_other_start = 0, after = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].seconds < 3.0) {
      EXPECT_EQ(a[i].raw, b[i].raw) << "the same seed up to the step, line " << i;
      continue;
    }
    ++after;
    // Each comparison adds 0 or 1. Two different noise sequences can still round to the same count
    // now and then, so only more than half of the lines must differ, while the lines with equal
    // seeds must all match.
    differ_after += a[i].raw != b[i].raw;
    // From the step on, the noise is seed 8's from its start, whatever came before.
    same_as_other_start += a[i].raw == c[i].raw;
  }
  ASSERT_GT(after, 10u);
  EXPECT_GT(differ_after, after / 2) << "runs that differ only in the step's seed differ after it";
  EXPECT_EQ(same_as_other_start, after);
}

// Calibrated on 10-bit count 100, then measuring 600 (12-bit code 2400); at 3 s exactly the
// converter's offset becomes -52 counts (13 after the shift), at 4 s noise comes, at 5 s the
// noise and the gain error go and a wide code takes the level.
TEST(ConverterScenario, SetAdcChangesTheConverterAtItsInstantAndKeepsWhatItDoesNotName) {
  // The first 500 levels feed the zero calibration and the last one holds for the rest of the run.
  // The gain error leaves the calibration level alone: 400 * 1.005 = 402, and 402 >> 2 is still
  // 100.
  const std::string counts = temp("levels.counts"), file = temp("steps.yaml"), csv = temp("steps.csv");
  {
    std::ofstream out(counts);
    for (int i = 0; i < 500; ++i) out << "100\n";
    out << "600\n";
  }
  std::ofstream(file) << "input: counts:" << counts << "\n"
                      << "adc: {gain: 0.5}\n"  // 2400 * 1.005 = 2412: 603 after the shift
                      << "steps:\n"
                      << "  - delay: 3s\n"
                      << "  - set-adc: {offset: -52}\n"  // 2360: 590
                      << "  - delay: 1s\n"
                      << "  - set-adc: {noise: 30, seed: 11}\n"
                      << "  - delay: 1s\n"
                      << "  - set-adc: {noise: 0, gain: 0, dnl: '2352:9'}\n"  // 2352 covers 2347.5..2356.5
                      << "  - delay: 1s\n";
  const sim::ProcessResult run = sim_run({"--scenario", file, "--csv", csv, "--serial", temp("steps.serial")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Row> rows = csv_rows(csv);
  ASSERT_GT(rows.size(), 50u);
  int before = 0, offset = 0, noisy = 0, noisy_values = 0, wide = 0;
  int last = -1;
  for (const Row& r : rows) {
    // A line's end arrives a little after its conversion: skip the line at each instant.
    const bool at_an_instant = (r.seconds > 3.0 && r.seconds < 3.005) || (r.seconds > 4.0 && r.seconds < 4.005) ||
                               (r.seconds > 5.0 && r.seconds < 5.005);
    // Without this, a conversion made just before 3 s but stamped just after it would show 603
    // where 590 is expected.
    if (at_an_instant) continue;
    if (r.seconds < 3.0) {
      EXPECT_EQ(r.raw, 603) << "at " << r.seconds;
      ++before;
    } else if (r.seconds < 4.0) {
      EXPECT_EQ(r.raw, 590) << "at " << r.seconds;
      ++offset;
    } else if (r.seconds < 5.0) {
      // 30 counts RMS at 12 bits are about 7.5 after the shift, so the tolerance of 40 is more
      // than five deviations.
      EXPECT_NEAR(r.raw, 590, 40) << "at " << r.seconds;
      // Counts changes from one row to the next; the first noisy row is compared with the last 590
      // of the phase before.
      noisy_values += r.raw != last;
      ++noisy;
    } else {
      // This also proves that the last step kept the offset it does not name: without it 2400
      // would lie outside the wide code and read 600. Had the gain error stayed, 2360 would miss
      // the span too and read 590.
      EXPECT_EQ(r.raw, 588) << "at " << r.seconds << ": 2400 - 52 = 2348 reads as the wide 2352, >> 2";
      ++wide;
    }
    last = r.raw;
  }
  // A phase without rows would pass the loop unchecked, so each must have supplied some.
  EXPECT_GT(before, 10);
  EXPECT_GT(offset, 10);
  EXPECT_GT(noisy, 10);
  EXPECT_GT(noisy_values, noisy / 2) << "the noise changes the reading from cycle to cycle";
  EXPECT_GT(wide, 10);
}

TEST(ConverterScenario, AnAdcKeyAtPowerUpIsTheSameConverterAsTheFlags) {
  // The scenario's single delay of 4 s matches the --seconds 4 of the flags, so both runs cover
  // the same virtual time.
  const std::string file = temp("power-up.yaml");
  std::ofstream(file) << "input: sine:1.65,1.2,0.7\n"
                      << "adc: {offset: 3.5, gain: -1.25, noise: 9, dnl: '2048:3,1000:0', seed: 77}\n"
                      << "steps:\n  - delay: 4s\n";
  const std::string json = temp("power-up.json");
  const sim::ProcessResult scenario = sim_run({"--scenario", file, "--quiet", "--json", json});
  const sim::ProcessResult flags =
      sim_run({"--input", "sine:1.65,1.2,0.7", "--adc-offset", "3.5", "--adc-gain", "-1.25", "--adc-noise", "9",
               "--adc-dnl", "2048:3,1000:0", "--seed", "77", "--seconds", "4", "--quiet"});
  ASSERT_EQ(scenario.status, 0) << scenario.err;
  ASSERT_EQ(flags.status, 0) << flags.err;
  // Two empty outputs would be equal as well; the size shows that there was something to compare.
  EXPECT_GT(scenario.out.size(), 1000u);
  EXPECT_EQ(scenario.out, flags.out);
  // The run's summary names the converter and the seed that replays its noise.
  std::ifstream in(json);
  const nlohmann::json adc = nlohmann::json::parse(in)["runs"][0]["adc"];
  // JSON equality ignores the order of keys but not that of array elements, so the dnl codes must
  // come out as given, 2048 before 1000.
  EXPECT_EQ(adc, nlohmann::json::parse(R"({"offset": 3.5, "gain": -1.25, "noise": 9, "seed": 77,
      "dnl": [{"code": 2048, "width": 3}, {"code": 1000, "width": 0}]})"));

  const sim::ProcessResult mixed = sim_run({"--scenario", file, "--adc-noise", "3"});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("--adc-noise cannot be combined with --scenario"), std::string::npos) << mixed.err;
}

TEST(ConverterScenario, FaultsInTheConverterKeysAreNamedWithTheirPlace) {
  // Each message is a fragment to be found in the error. Where it has a place, that is line and
  // column counted from 1: in the first case column 14 is the minus sign of the value, not the
  // key.
  const struct {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"adc: {noise: -1}\nsteps: [delay: 1s]", "t.yaml:1:14: adc noise: expected RMS 12-bit counts 0..1000, got '-1'"},
      {"adc: {gain: 51}\nsteps: [delay: 1s]", "t.yaml:1:13: adc gain: expected per cent -50..50, got '51'"},
      {"adc: {offset: lots}\nsteps: [delay: 1s]", "t.yaml:1:15: adc offset: expected a number, got 'lots'"},
      {"adc: {seed: -3}\nsteps: [delay: 1s]", "adc seed: expected a whole number 0..18446744073709551615"},
      {"adc: {dnl: '100:0,101:1'}\nsteps: [delay: 1s]", "adc dnl: codes 100 and 101: their spans overlap"},
      {"adc: {dnl: ''}\nsteps: [delay: 1s]", "adc dnl: empty text"},
      {"adc: {}\nsteps: [delay: 1s]", "t.yaml:1:6: adc: needs at least one of offset, gain, noise, dnl, seed"},
      {"adc: 5\nsteps: [delay: 1s]", "adc: expected a map of keys"},
      {"adc: {noisy: 5}\nsteps: [delay: 1s]", "adc: unknown key 'noisy' (offset, gain, noise, dnl, seed)"},
      {"steps:\n  - set-adc: {offset: 5000}", "t.yaml:2:23: set-adc offset: expected 12-bit counts -4095..4095"},
      {"steps:\n  - set-adc: {}", "set-adc: needs at least one of"},
      {"steps:\n  - set-adc: noise", "set-adc: expected a map of keys"},
      {"steps:\n  - set-adc: {noise: 1, noise: 2}", "set-adc: 'noise' given twice"},
  };
  for (const auto& c : cases) {
    // Stays empty if the text is accepted, so a missing error fails the search below too.
    std::string message;
    try {
      sim::parse_scenario(c.yaml, "t.yaml", "");
    } catch (const sim::UsageError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.yaml << "\n gave: " << message;
  }
  // What a record of the run says the step did.
  EXPECT_EQ(sim::parse_step("set-adc: {noise: 40, dnl: '2048:3.5,7:0', seed: 7}", "test")->text(),
            "set-adc: noise 40, dnl 2048:3.5,7:0, seed 7");
  // The record lists offset before dnl although the step names them the other way round. The word
  // none is a valid dnl value, unlike the empty text refused above.
  EXPECT_EQ(sim::parse_step("set-adc: {dnl: none, offset: -2.5}", "test")->text(), "set-adc: offset -2.5, dnl none");
}

}  // namespace
