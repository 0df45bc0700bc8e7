// Board memory, power and resets, diagnostics and the fatal halt.
#include "board/board.h"

#include <cstdlib>

namespace board {

Board::~Board() { release_ram(); }

void* Board::allocate(size_t bytes) {
  if (allocation_fails_) return nullptr;
  void* memory = std::malloc(bytes);
  if (memory) allocations_.push_back(memory);
  return memory;
}

void Board::release_ram() {
  for (void* memory : allocations_) std::free(memory);
  allocations_.clear();
}

void Board::reset_chip() {
  ++resets_;
  // The RAM's content is gone: the platform's allocations with it.
  release_ram();
  usb_.reset();
  i2c_.reset();
  halted_ = false;
}

void Board::power_off() {
  reset_chip();
  i2c_.power_cycle_devices();
  power_ = Power::off;
  throw Stop{};
}

void Board::power_on() {
  if (power_ == Power::on) return;
  power_ = Power::on;
  ++power_ups_;
}

void Board::restart_into_boot_loader() {
  reset_chip();
  power_ = Power::boot_loader;
  throw Stop{};
}

void Board::diagnose(const char* message) {
  ++diagnostics_count_;
  if (diagnostics_) diagnostics_(message);
}

void Board::halt(const char* reason) {
  halted_ = true;
  diagnose(reason);
  // Only interrupts run from here on; time goes on until the run ends.
  for (;;) clock_.advance(kNsPerSecond);
}

}  // namespace board
