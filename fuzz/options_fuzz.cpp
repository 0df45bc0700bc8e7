// Fuzz target: the command line of voltmon-sim. The input is the arguments, separated by NUL
// bytes. Parsing touches no file; the files the options name are listed as the run would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/error.h"
#include "tools/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"voltmon-sim"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  try {
    const sim::Options options = sim::parse_options(static_cast<int>(words.size()), argv.data());
    // --help and --version answer at once and leave the other options unchecked.
    if (options.help || options.version) return 0;
    if (options.look.gap >= options.look.scale || options.seconds < 0) __builtin_trap();
    sim::files_named(options);
  } catch (const sim::UsageError&) {
  }
  return 0;
}
