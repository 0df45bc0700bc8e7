// Trace history and waveform screen.
#include "waveform.h"

#include <string.h>

#include "../measurement/measurement.h"

float voltage_values[TRACE_LENGTH];

namespace {
int row_of(float ratio) { return TRACE_BASELINE_ROW - static_cast<int>(ratio * TRACE_SCALE); }
}  // namespace

void push_voltage_ratio(float voltage_ratio) {
  if (voltage_ratio < 0.0f) {
    voltage_ratio = 0.0f;
  } else if (voltage_ratio > 1.0f) {
    voltage_ratio = 1.0f;
  }
  // A shift register, not a ring: index order stays age order.
  memmove(&voltage_values[0], &voltage_values[1], (TRACE_LENGTH - 1) * sizeof(voltage_values[0]));
  voltage_values[TRACE_LENGTH - 1] = voltage_ratio;
  draw_voltage_curve(voltage_values);
}

void draw_voltage_curve(float* values) {
  display.clearDisplay();
  for (int x = 0; x < TRACE_LENGTH - 1; x++) {
    const int y1 = row_of(values[x]);
    const int y2 = row_of(values[x + 1]);
    display.drawLine(static_cast<int16_t>(x), static_cast<int16_t>(y1), static_cast<int16_t>(x + 1),
                     static_cast<int16_t>(y2), SSD1306_WHITE);
  }
  // The readout follows the stored (limited) newest sample, not the cycle's own voltage:
  // it saturates at 3.300 while the serial report carries the true value.
  float voltage = static_cast<float>(static_cast<double>(values[TRACE_LENGTH - 1]) * REFERENCE_VOLTAGE);
  if (voltage < ZERO_DISPLAY_THRESHOLD) voltage = 0.0f;
  display.setCursor(0, 0);
  display.print("V: ");
  display.print(voltage, 3);
  display.print("V  ");
  display.display();
}
