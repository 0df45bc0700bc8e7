// Reading an input file the user named (a counts or csv input, a reference picture): whole,
// but never more than the input can sensibly hold, and with every fault named. Works on
// regular files, FIFOs and process substitutions alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

struct InputLimits {
  size_t max_bytes = 0;       // the whole file; more is refused
  size_t max_line_bytes = 0;  // one line; 0: lines are not looked at
  const char* holds = "";     // what the file should hold, for the message ("a 128 x 64 PBM picture")
};

// The file's bytes. Throws UsageError "NAME: cannot read: ..." (missing, unreadable, a
// directory), "NAME: read error after N bytes: ..." and "NAME: more than N bytes: ..." or
// "NAME:LINE: longer than N bytes: ..." when a limit is passed.
std::string read_input_file(const std::string& path, const std::string& name, const InputLimits& limits);

// The text without a UTF-8 byte-order mark at its start.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace sim
