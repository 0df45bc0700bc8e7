// Watches the serial stream for a text that passes a run and texts that fail it, as a test
// step in CI would: matches are found across the chunks the stream arrives in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SerialWatch {
 public:
  enum class Verdict { none, expected, failed };

  SerialWatch(std::string expect, std::vector<std::string> fail);
  bool active() const { return !expect_.empty() || !fail_.empty(); }

  // The next bytes of the stream. The first text seen decides (the one ending first in the
  // stream; a fail text wins a tie); later bytes change nothing.
  Verdict feed(const uint8_t* data, size_t length);
  Verdict verdict() const { return verdict_; }
  // The text that decided.
  const std::string& matched() const { return matched_; }
  // How many bytes of the chunk that decided lead up to the end of the deciding text.
  size_t decided_after() const { return decided_after_; }

 private:
  std::string expect_;
  std::vector<std::string> fail_;
  size_t keep_ = 0;   // bytes of the stream kept from one chunk to the next
  std::string tail_;  // the last keep_ bytes seen
  Verdict verdict_ = Verdict::none;
  std::string matched_;
  size_t decided_after_ = 0;
};

}  // namespace sim
