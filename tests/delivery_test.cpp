// What a run does with the host's serial chunks and with every move of virtual time when
// nothing looks at them: a chunk is only counted, a move only counts down to the next look for
// Ctrl-C. Runs that take the general way (a recorder that takes the bytes) see the same.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "sim/realtime.h"
#include "sim/run.h"
#include "sim/scenario_file.h"

namespace {

// Takes every serial byte, so that the run hands each chunk on by the general way.
struct TakesTheBytes : sim::Recorder {
  std::string bytes;
  bool reads_lines() const override { return false; }
  void serial(const uint8_t* data, size_t length, uint64_t) override {
    bytes.append(reinterpret_cast<const char*>(data), length);
  }
};

// The scenario's steps, then on to 40 cycles as the command line's runs go.
sim::RunResult run(const std::string& yaml, sim::Recorder* recorder = nullptr) {
  sim::Scenario scenario = sim::parse_scenario(yaml, "delivery.yaml", "");
  scenario.max_cycles = 40;
  scenario.run_to_limit = true;
  scenario.limits_end_normally = true;
  sim::Run r(std::move(scenario), sim::RunSettings{});
  if (recorder) r.attach(*recorder);
  return r.execute();
}

// The stream's counts come out the same whether the chunks were only counted or handed on,
// through steps that look at the stream for a while (a wait, a fail-on) and then no longer.
TEST(SerialChunks, CountedAloneOrHandedOnTheRunCountsTheSameBytesAndLines) {
  const struct {
    const char* what;
    const char* yaml;
  } cases[] = {
      {"nothing looks", "input: const:0\nsteps:\n  - set-input: demo\n"},
      {"a wait first, then nothing",
       "input: const:0\nsteps:\n  - wait-serial: '零点校准值'\n  - set-input: demo\n"},
      {"a fail-on all along", "input: demo\nsteps:\n  - fail-on: 'SSD1306'\n"},
      {"a late host, then nothing", "input: demo\nhost: closed\nsteps:\n  - wait-cycles: 10\n  - host: open\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::RunResult counted = run(c.yaml);
    TakesTheBytes taker;
    const sim::RunResult handed_on = run(c.yaml, &taker);
    ASSERT_TRUE(counted.passed()) << counted.failure;
    ASSERT_TRUE(handed_on.passed()) << handed_on.failure;
    EXPECT_EQ(counted.report.cycles, handed_on.report.cycles);
    EXPECT_EQ(counted.totals.serial_bytes, handed_on.totals.serial_bytes);
    EXPECT_EQ(counted.totals.serial_bytes, taker.bytes.size());
    EXPECT_EQ(counted.totals.lines.lines, handed_on.totals.lines.lines);
    const auto line_ends = static_cast<uint64_t>(std::count(taker.bytes.begin(), taker.bytes.end(), '\n'));
    EXPECT_EQ(counted.totals.lines.lines, line_ends);
    EXPECT_GT(line_ends, 10u) << "the run reported";
  }
}

// Raises Ctrl-C on the run's own thread at a cycle.
struct InterruptAt : sim::Recorder {
  uint64_t at;
  explicit InterruptAt(uint64_t cycle) : at(cycle) {}
  bool reads_lines() const override { return false; }
  bool takes_serial() const override { return false; }
  void cycle(uint64_t cycle, uint64_t) override {
    if (cycle == at) std::raise(SIGINT);
  }
};

// Unpaced, a run looks at Ctrl-C every so many moves of virtual time (64, at least one a
// cycle): a signal ends it within that many cycles, not at the end of its steps.
TEST(TimeMoves, CtrlCEndsAnUnpacedRunWithinABoundedNumberOfMoves) {
  sim::catch_interrupts();
  sim::RunSettings settings;
  settings.stop_on_interrupt = true;
  sim::Run r(sim::parse_scenario("input: demo\ntimeout: 200s\nsteps:\n  - wait-cycles: 1000\n", "ctrl-c.yaml", ""),
             settings);
  InterruptAt interrupt(20);
  r.attach(interrupt);
  const sim::RunResult result = r.execute();
  EXPECT_EQ(result.end, sim::End::interrupted);
  EXPECT_EQ(result.status, 128 + SIGINT);
  EXPECT_GE(result.report.cycles, 20u);
  EXPECT_LE(result.report.cycles, 20u + 64u);
}

}  // namespace
