// The splash picture shown while the voltage monitor starts up: a meter dial with its needle
// and a lightning bolt, above the word "voltmon".
#pragma once

#include <cstdint>

namespace platform {

constexpr int kSplashWidth = 82;
constexpr int kSplashHeight = 64;

// Row-major, one bit per pixel, 1 = lit. In each row the most significant bit of byte 0 is
// column 0; the rows are padded to whole bytes and the padding bits are dark.
extern const uint8_t kSplash[kSplashHeight][(kSplashWidth + 7) / 8];

}  // namespace platform
