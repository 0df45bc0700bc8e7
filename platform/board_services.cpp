// Board services on the simulated board: the board link, the ADC read and time.
#include "Arduino.h"
#include "board_link.h"

namespace platform {

board::Board* attached_board = nullptr;

void attach_board(board::Board* hw) { attached_board = hw; }

board::Board& unattached_board() {
  static board::Board fallback;
  return fallback;
}

}  // namespace platform

int analogRead(pin_size_t pin) {
  if (pin < 26 || pin > 30) return 0;
  // The converter's 12 bits, reduced to the default 10-bit resolution.
  return platform::hw().adc().convert(pin - 26) >> 2;
}

void delay(unsigned long ms) { platform::hw().clock().advance(static_cast<uint64_t>(ms) * board::kNsPerMs); }

void delayMicroseconds(unsigned int us) { platform::hw().clock().advance(static_cast<uint64_t>(us) * board::kNsPerUs); }

unsigned long millis() { return static_cast<unsigned long>(platform::hw().clock().now_ns() / board::kNsPerMs); }

unsigned long micros() { return static_cast<unsigned long>(platform::hw().clock().now_us()); }

// The device defines no serialEvent, so there is nothing to dispatch between cycles.
void serialEventRun() {}
