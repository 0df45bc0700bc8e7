// Virtual clock: its event queue and its periodic work.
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

int Clock::add_periodic(uint64_t first_at_ns, uint64_t interval_ns, PeriodicWork work, void* context) {
  periodic_.push_back(Periodic{std::max(first_at_ns, now_ns_), next_seq_++, std::max<uint64_t>(interval_ns, 1),
                               work, context});
  return static_cast<int>(periodic_.size() - 1);
}

void Clock::cancel_periodic(int handle) {
  if (handle >= 0 && static_cast<size_t>(handle) < periodic_.size()) periodic_[static_cast<size_t>(handle)].work = nullptr;
}

Clock::Periodic* Clock::first_periodic() {
  Periodic* first = nullptr;
  for (Periodic& p : periodic_) {
    if (p.work && (!first || p.at_ns < first->at_ns || (p.at_ns == first->at_ns && p.seq < first->seq))) first = &p;
  }
  return first;
}

void Clock::advance_to(uint64_t at_ns) {
  if (stopped_) throw Stop{};
  const uint64_t target = std::min(std::max(at_ns, now_ns_), stop_at_ns_);
  for (;;) {
    Periodic* periodic = first_periodic();
    const bool event_due = !queue_.empty() && queue_.front().at_ns <= target;
    const bool periodic_due = periodic && periodic->at_ns <= target;
    if (!event_due && !periodic_due) break;
    const bool event_first = event_due && (!periodic_due || queue_.front().at_ns < periodic->at_ns ||
                                           (queue_.front().at_ns == periodic->at_ns && queue_.front().seq < periodic->seq));
    if (event_first) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      Pending due = std::move(queue_.back());
      queue_.pop_back();
      now_ns_ = due.at_ns;
      due.event();
    } else {
      now_ns_ = periodic->at_ns;
      // The next run is due one interval on; it takes its place among the events when this
      // run is over, as an event scheduled at the end of this one would.
      periodic->at_ns += periodic->interval_ns;
      const size_t index = static_cast<size_t>(periodic - periodic_.data());
      PeriodicWork work = periodic->work;
      work(periodic->context);
      periodic_[index].seq = next_seq_++;
    }
  }
  now_ns_ = target;
  if (pacer_) pacer_(now_ns_);
  if (now_ns_ >= stop_at_ns_) {
    stopped_ = true;
    throw Stop{};
  }
}

}  // namespace board
