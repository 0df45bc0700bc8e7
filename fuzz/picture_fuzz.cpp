// Fuzz target: the reader of --compare reference pictures (PBM, P4 and P1).
#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/image.h"
#include "sim/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sim::kPbmMaxBytes) return 0;  // the file reader refuses more
  try {
    const sim::PanelImage image = sim::parse_pbm(std::string(reinterpret_cast<const char*>(data), size), "fuzz.pbm");
    // What was read writes back as the same picture.
    if (sim::parse_pbm(sim::encode_pbm(image), "again.pbm") != image) __builtin_trap();
  } catch (const sim::UsageError&) {
  }
  return 0;
}
