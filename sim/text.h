// Untrusted text shown in a message: a short excerpt that is safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// At most `max_bytes` bytes of `text` (cut at a character boundary, with "..." after a cut),
// printable as it stands: valid UTF-8 is kept (so the device's Chinese labels read as they
// are), while control characters (C0, DEL and C1, which a terminal may act on), bytes that are
// not valid UTF-8 and the backslash itself are written as escapes: \r \n \t \\ and \xNN.
std::string excerpt(std::string_view text, size_t max_bytes = 60);

}  // namespace sim
