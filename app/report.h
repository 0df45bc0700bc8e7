// The texts the device writes to the USB serial port.
#pragma once

// One report line: raw, zero-corrected and filtered counts and the voltage.
void print_report_line(int raw_adc, int calibrated_adc, float filtered_adc, float voltage);
// The message written once when the display cannot be started.
void print_display_failure();
