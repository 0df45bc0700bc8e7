// The per-run secret that a browser must show to watch or drive the run: whoever can read the
// start-up line may control the board, a page merely open in the same browser may not.
#pragma once

#include <string>

namespace web {

// 128 bits from the kernel's random source, as 32 lowercase hex digits. Throws
// std::runtime_error if the source cannot be read.
std::string make_token();

// Whether `given` is the token, taking the same time whatever the first differing byte.
bool same_token(const std::string& given, const std::string& token);

}  // namespace web
