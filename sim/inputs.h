// The signal at GPIO26, from an --input SOURCE text (the command line's, or a scenario's).
#pragma once

#include <memory>
#include <string>

#include "board/adc.h"

namespace sim {

// The default input: 0 V while the device measures its zero offset, then a lively mix of two
// slow sines between about 0.3 V and 2.9 V.
class DemoVoltage : public board::VoltageSource {
 public:
  double volts_at(uint64_t t_ns) const override;
};

// Builds the source a SOURCE text names: const:V, sine:MEAN,AMPL,HZ, square:LOW,HIGH,HZ,
// ramp:FROM,TO,SECONDS, csv:FILE, counts:FILE or demo. Throws UsageError naming the fault
// (with the file's line number for files), its message starting with `label`. Relative
// file names are looked up in `dir` when one is given.
std::unique_ptr<board::AdcSource> make_input(const std::string& source, const std::string& label = "--input",
                                             const std::string& dir = "");

}  // namespace sim
