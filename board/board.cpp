// Board memory, diagnostics and the fatal halt.
#include "board/board.h"

#include <cstdlib>

namespace board {

void* Board::allocate(size_t bytes) {
  if (allocation_fails_) return nullptr;
  return std::malloc(bytes);
}

void Board::release(void* memory) { std::free(memory); }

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
