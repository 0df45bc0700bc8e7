// Text matching on the serial stream.
#include "sim/serial_watch.h"

#include <algorithm>

namespace sim {

SerialWatch::SerialWatch(std::string expect, std::vector<std::string> fail)
    : expect_(std::move(expect)), fail_(std::move(fail)) {
  size_t longest = expect_.size();
  for (const std::string& text : fail_) longest = std::max(longest, text.size());
  // A text split across chunks has at most all but its last byte in the earlier ones: for a
  // longest text of 5, 4 bytes are kept.
  keep_ = longest > 0 ? longest - 1 : 0;
}

SerialWatch::Verdict SerialWatch::feed(const uint8_t* data, size_t length) {
  if (verdict_ != Verdict::none || !active()) return verdict_;
  const size_t old = tail_.size();
  tail_.append(reinterpret_cast<const char*>(data), length);
  // Where a text ends in the window, if it ends in the new bytes; npos otherwise.
  const auto end_of = [&](const std::string& text) -> size_t {
    // The earliest start whose match ends in the new bytes: with 4 old bytes and a text of 3, from
    // is 2.
    const size_t from = old >= text.size() - 1 ? old - (text.size() - 1) : 0;
    const size_t at = tail_.find(text, from);
    return at == std::string::npos ? at : at + text.size();
  };
  size_t first = std::string::npos;
  for (const std::string& text : fail_) {
    const size_t end = end_of(text);
    // npos is the largest size_t, so a found end beats it; of fail texts ending together, the
    // first listed stays.
    if (end < first) {
      first = end;
      verdict_ = Verdict::failed;
      matched_ = text;
    }
  }
  if (!expect_.empty()) {
    const size_t end = end_of(expect_);
    if (end < first) {
      verdict_ = Verdict::expected;
      matched_ = expect_;
    }
  }
  if (verdict_ != Verdict::none) {
    // first is not updated when expect_ wins, so its end is searched again, before the trim below
    // shifts the offsets.
    const size_t end = verdict_ == Verdict::failed ? first : end_of(expect_);
    decided_after_ = end - old;
  }
  if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  return verdict_;
}

}  // namespace sim
