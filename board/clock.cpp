// Virtual clock: its event queue and its periodic work.
#include "board/clock.h"

#include <algorithm>

namespace board {

bool Clock::later(const Pending& a, const Pending& b) { return before(b.at_ns, b.seq, a.at_ns, a.seq); }

void Clock::schedule(uint64_t at_ns, Event event) {
  queue_.push_back(Pending{std::max(at_ns, now_ns_), take_seq(), std::move(event)});
  std::push_heap(queue_.begin(), queue_.end(), later);
  next_due_ns_ = std::min(next_due_ns_, queue_.front().at_ns);
  update_horizon();
}

int Clock::add_periodic(uint64_t first_at_ns, uint64_t interval_ns, PeriodicWork work, void* context) {
  const Periodic added{std::max(first_at_ns, now_ns_), take_seq(), std::max<uint64_t>(interval_ns, 1), work, context,
                       false};
  // A cancelled slot is taken again (a device started anew after a reset).
  size_t slot = 0;
  while (slot < periodic_.size() && periodic_[slot].work != nullptr) ++slot;
  if (slot == periodic_.size())
    periodic_.push_back(added);
  else
    periodic_[slot] = added;
  find_next_due();
  return static_cast<int>(slot);
}

Clock::Periodic* Clock::periodic_at(int handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= periodic_.size()) return nullptr;
  return &periodic_[static_cast<size_t>(handle)];
}

void Clock::cancel_periodic(int handle) {
  Periodic* p = periodic_at(handle);
  if (!p) return;
  if (p->work && p->parked) --parked_;
  p->work = nullptr;
  p->parked = false;
  find_next_due();
}

void Clock::park_periodic(int handle) {
  Periodic* p = periodic_at(handle);
  if (!p || !p->work || p->parked) return;
  p->parked = true;
  ++parked_;
  find_next_due();
}

void Clock::wake_periodic(int handle) {
  Periodic* p = periodic_at(handle);
  if (!p || !p->work || !p->parked) return;
  // Its runs up to the point passed go first: the next run is still to come.
  pass_parked();
  p->parked = false;
  --parked_;
  find_next_due();
}

void Clock::pass_parked() {
  const uint64_t at_ns = now_ns_;
  // A parked run due before the point passed: before the instant, or at it and before what is
  // being carried out there.
  const auto behind = [&](const Periodic& p) { return before(p.at_ns, p.seq, at_ns, passed_seq_); };
  if (parked_ == 1) {
    // One parked work (the USB service): its runs before the instant pass at once, the last
    // one taking its place after everything scheduled so far. That is where it belongs, as
    // nothing else took a place since that run (take_seq passes parked runs first).
    for (Periodic& p : periodic_) {
      if (!p.work || !p.parked) continue;
      if (p.at_ns < at_ns) {
        const uint64_t late = at_ns - p.at_ns - 1;  // mostly less than one interval: no division
        p.at_ns += (late < p.interval_ns ? 1 : late / p.interval_ns + 1) * p.interval_ns;
        p.seq = next_seq_++;
      }
      if (behind(p)) {
        p.at_ns += p.interval_ns;
        p.seq = next_seq_++;
      }
      return;
    }
  }
  // Several: their runs pass one by one, in the order they would have run, so that each takes
  // its place after the others' runs before it (one work's last run passed may come before
  // another's).
  for (;;) {
    Periodic* first = nullptr;
    for (Periodic& p : periodic_) {
      if (!p.work || !p.parked || !behind(p)) continue;
      if (!first || before(p.at_ns, p.seq, first->at_ns, first->seq)) first = &p;
    }
    if (!first) return;
    first->at_ns += first->interval_ns;
    first->seq = next_seq_++;
  }
}

void Clock::find_next_due() {
  first_periodic_ = nullptr;
  for (Periodic& p : periodic_) {
    const Periodic* f = first_periodic_;
    if (p.work && !p.parked && (!f || before(p.at_ns, p.seq, f->at_ns, f->seq))) first_periodic_ = &p;
  }
  next_due_ns_ = first_periodic_ ? first_periodic_->at_ns : kNever;
  if (!queue_.empty()) next_due_ns_ = std::min(next_due_ns_, queue_.front().at_ns);
  update_horizon();
}

void Clock::advance_through(uint64_t at_ns) {
  if (stopped_) throw Stop{};
  const uint64_t target = std::min(std::max(at_ns, now_ns_), stop_at_ns_);
  while (next_due_ns_ <= target) {
    Periodic* periodic = first_periodic_;
    const Pending* event = queue_.empty() ? nullptr : &queue_.front();
    const bool event_first = event && (!periodic || before(event->at_ns, event->seq, periodic->at_ns, periodic->seq));
    // Parked work's runs before this one pass with it: lazily, by recording the point passed.
    if (event_first) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      Pending due = std::move(queue_.back());
      queue_.pop_back();
      find_next_due();
      now_ns_ = due.at_ns;
      passed_seq_ = due.seq;
      due.event();
    } else {
      now_ns_ = periodic->at_ns;
      passed_seq_ = periodic->seq;
      // The next run is due one interval on; it takes its place among the events when this
      // run is over, as an event scheduled at the end of this one would.
      // (Known before the work runs, so a Stop thrown from it leaves the clock consistent.)
      periodic->at_ns += periodic->interval_ns;
      if (periodic_.size() == 1) {
        // The only periodic work stays the first; what is due next is it or the first event.
        next_due_ns_ = queue_.empty() ? periodic->at_ns : std::min(periodic->at_ns, queue_.front().at_ns);
        update_horizon();
      } else {
        find_next_due();
      }
      const size_t index = static_cast<size_t>(periodic - periodic_.data());
      const size_t count = periodic_.size();
      periodic->work(periodic->context);
      periodic_[index].seq = take_seq();  // the work may have added periodic work: by index
      // Events the work scheduled have lowered next_due_ns_ themselves; only further periodic
      // work can change which periodic work comes first.
      if (count > 1 || periodic_.size() != count) find_next_due();
    }
  }
  // Every run up to the target has passed (parked work's too, lazily).
  now_ns_ = target;
  passed_seq_ = kNever;
  if (pacer_) pacer_(now_ns_);
  if (now_ns_ >= stop_at_ns_) {
    stopped_ = true;
    update_horizon();
    throw Stop{};
  }
}

}  // namespace board
