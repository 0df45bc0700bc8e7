// Virtual clock and its event queue.
#include "board/clock.h"

#include <algorithm>

namespace board {

bool Clock::later(const Pending& a, const Pending& b) {
  return a.at_ns != b.at_ns ? a.at_ns > b.at_ns : a.seq > b.seq;
}

void Clock::schedule(uint64_t at_ns, Event event) {
  queue_.push_back(Pending{std::max(at_ns, now_ns_), next_seq_++, std::move(event)});
  std::push_heap(queue_.begin(), queue_.end(), later);
}

void Clock::advance_to(uint64_t at_ns) {
  if (stopped_) throw Stop{};
  const uint64_t target = std::min(std::max(at_ns, now_ns_), stop_at_ns_);
  while (!queue_.empty() && queue_.front().at_ns <= target) {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    Pending due = std::move(queue_.back());
    queue_.pop_back();
    now_ns_ = due.at_ns;
    due.event();
  }
  now_ns_ = target;
  if (pacer_) pacer_(now_ns_);
  if (now_ns_ >= stop_at_ns_) {
    stopped_ = true;
    throw Stop{};
  }
}

}  // namespace board
