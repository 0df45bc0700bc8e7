// The measurement pipeline: zero offset, zero correction, Kalman filter, volts and the trace
// ratio, on the 10-bit counts of the analog input.
#pragma once

#include <Arduino.h>

const pin_size_t ADC_INPUT_PIN = 26;  // GPIO26, ADC input 0

const int calibration_samples = 500;
const float ZERO_OFFSET_ADJUSTMENT = 24.0f;
const float kalman_Q = 0.001f;  // process noise
const float kalman_R = 0.01f;   // measurement noise
const float ADC_MAX_VALUE = 4095.0f;
const double REFERENCE_VOLTAGE = 3.3;
const float ADC_CALIBRATION_FACTOR = 4.141742f;

extern float ADC_ZERO_OFFSET;  // counts; the measured mean, then raised by the adjustment
extern float kalman_x;         // the filter's estimate, counts
extern float kalman_P;         // the estimate's error variance

// Averages 500 readings (1 ms apart) into ADC_ZERO_OFFSET and reports it on the serial port.
void calibrate_adc_zero();
// The reading less the zero offset, truncated toward zero, never below 0.
int apply_zero_calibration(int raw_value);
// One filter step; returns the new estimate.
float kalman_filter(float measurement);
// Volts for a filtered count.
float adc_to_voltage(float filtered_adc);
// The voltage as a fraction of the 3.3 V reference (not limited).
float voltage_to_ratio(float voltage);
