// The machine-readable summary of runs (JSON, written with nlohmann-json) and the JUnit XML
// report that CI servers read, both from the same summary of each run.
//
// A file holds {"runs": [RUN, ...]}; each RUN has: scenario, name, simulator {version, git},
// result, exit_status,
// ended_by, failed_step {file, line, column, step, what, message, at_seconds} or null,
// virtual_seconds, wall_seconds, cycles, startup_seconds, mean_cycle_ms, calibration,
// report_lines, unreadable_lines, serial_bytes, frames, adc {offset, gain, noise, dnl [{code,
// width}], seed} or null, volts {min, max, mean, last},
// steps [{line, step, result, started_seconds, ended_seconds, command}], serial_tail.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/output_file.h"
#include "sim/recorder.h"

namespace sim {

struct Scenario;

// When and where a testsuite ran, as JUnit's timestamp (UTC, to the second, no zone) and
// hostname attributes say.
struct SuiteStamp {
  std::string timestamp, hostname;
  static SuiteStamp now();
};

// Collects what a run's summary needs; JsonRecorder and JunitRecorder write it.
class SummaryRecorder : public Recorder {
 public:
  static constexpr size_t kTailBytes = 2048;  // of the serial stream, for CI logs

  void started(Run& run) override;
  void serial(const uint8_t* data, size_t length, uint64_t now_ns) override;
  void step(const StepEvent& event) override;
  void finished(const RunResult& result) override;

 protected:
  virtual void write(const nlohmann::json& run) = 0;

 private:
  Run* run_ = nullptr;
  std::string tail_;
  nlohmann::json steps_ = nlohmann::json::array();
  std::chrono::steady_clock::time_point wall_start_;
};

class JsonRecorder : public SummaryRecorder {
 public:
  explicit JsonRecorder(const std::string& path) : file_(path, "--json") {}

 protected:
  void write(const nlohmann::json& run) override;

 private:
  OutputFile file_;
};

class JunitRecorder : public SummaryRecorder {
 public:
  explicit JunitRecorder(const std::string& path) : file_(path, "--junit") {}

 protected:
  void write(const nlohmann::json& run) override;

 private:
  OutputFile file_;
  SuiteStamp stamp_ = SuiteStamp::now();  // the run starts as its recorders are made
};

// The summary of a scenario file's run that has none of its own (its file is faulty, it never
// started, or it ended before its summary): an error with the exit status and the message.
nlohmann::json error_run(const std::string& file, int exit_status, const std::string& message);
// The JUnit report of that one scenario, written to `path` (for --junit).
void write_faulty_scenario_junit(const std::string& path, const std::string& file, const std::string& fault);

// {"runs": [...]} as text (invalid UTF-8 from the device replaced, never thrown on), each number
// with a fraction as the shortest plain decimal of its double.
std::string json_text(const std::vector<nlohmann::json>& runs);
// One testsuite, one testcase per run, in the order given.
std::string junit_xml(const std::vector<nlohmann::json>& runs, const SuiteStamp& stamp = SuiteStamp::now());
// Text made safe for XML 1.0 character data and attribute values.
std::string xml_escape(const std::string& text);

}  // namespace sim
