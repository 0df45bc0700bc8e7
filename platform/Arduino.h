// The Arduino programming model on the voltmon board: pins, time, the ADC and the USB
// serial port. Sketches include this header and nothing of the board below it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Print.h"
#include "SerialUSB.h"

using namespace arduino;

typedef uint8_t pin_size_t;

constexpr pin_size_t A0 = 26;
constexpr pin_size_t A1 = 27;
constexpr pin_size_t A2 = 28;
constexpr pin_size_t A3 = 29;

// One conversion of the ADC input behind `pin` (GPIO26..GPIO30 are inputs 0..4), reduced to
// 10 bits: 0..1023. Any other pin reads 0.
int analogRead(pin_size_t pin);

// Returns `ms` milliseconds after the call; interrupts (USB servicing) run meanwhile.
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
unsigned long millis();
unsigned long micros();

// Called by the runner after every loop(); calls serialEvent() where a sketch defines one.
void serialEventRun();

// The sketch's entry points.
void setup();
void loop();
