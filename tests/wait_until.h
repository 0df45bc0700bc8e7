// A bounded wait for a state that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_waits {

// Waits until `state()` holds, for at most 30 s; false if it never did. A bound on a wait for
// a state, not a pause: a busy machine only makes it look more often.
inline bool wait_until(const std::function<bool()>& state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_waits
