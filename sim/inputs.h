// The signal at GPIO26, from an --input SOURCE text (the command line's, or a scenario's).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/adc.h"

namespace sim {

// A source that follows the board's power, told of every power-up (the first at 0) before the
// firmware starts.
class PowerFollower {
 public:
  virtual ~PowerFollower() = default;
  virtual void powered_up(uint64_t now_ns) = 0;
};
// Tells `source` of a power-up if it follows the power; any other source carries on.
void tell_power_up(board::AdcSource* source, uint64_t now_ns);

// The default input: 0 V while the device measures its zero offset after every power-up, and a
// lively mix of two slow sines between about 0.3 V and 2.9 V in between (which runs on in
// virtual time through the power cycles).
class DemoVoltage : public board::VoltageSource, public PowerFollower {
 public:
  static constexpr uint64_t kGroundedNs = 600'000'000;  // past the end of the calibration
  double volts_at(uint64_t t_ns) const override;
  void powered_up(uint64_t now_ns) override { powered_up_ns_ = now_ns; }

 private:
  uint64_t powered_up_ns_ = 0;
};

// Input files are read whole up to these sizes (a counts file of 64 MiB holds weeks of readings);
// a longer line is no data line.
constexpr size_t kInputMaxBytes = 64u << 20;
constexpr size_t kInputMaxLineBytes = 4096;

// Told once per source when the pin is driven outside 0..3.3 V; the standard one says it once
// per run, on standard error.
using InputWarning = std::function<void(const std::string& message)>;
void warn_on_standard_error(const std::string& message);

// Builds the source a SOURCE text names: const:V, sine:MEAN,AMPL,HZ, square:LOW,HIGH,HZ,
// ramp:FROM,TO,SECONDS, csv:FILE, counts:FILE or demo. Throws UsageError naming the fault
// (with the file's line number for files, and a short excerpt of what it holds there), its
// message starting with `label`. Relative file names are looked up in `dir` when one is given.
std::unique_ptr<board::AdcSource> make_input(const std::string& source, const std::string& label = "--input",
                                             const std::string& dir = "",
                                             const InputWarning& warn = warn_on_standard_error);

// The file a SOURCE text reads (csv:FILE, counts:FILE), or "".
std::string input_file_of(const std::string& source);
// Where an input file named in a scenario is: a relative name is in the scenario's folder
// `dir` (empty: the current one).
std::string input_path_in(const std::string& dir, const std::string& file);

// The sources of a csv or counts file's text; `name` names the file in messages.
std::unique_ptr<board::VoltageSource> csv_input(std::string_view text, const std::string& name);
std::unique_ptr<board::AdcSource> counts_input(std::string_view text, const std::string& name);

}  // namespace sim
