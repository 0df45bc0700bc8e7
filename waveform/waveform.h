// The trace history and the waveform screen: the last 128 trace ratios drawn as a line over
// the lower 54 rows, with the voltage readout on the top text line.
#pragma once

#include <Adafruit_SSD1306.h>

const int SCREEN_WIDTH = 128;
const int SCREEN_HEIGHT = 64;
const int TRACE_LENGTH = 128;
const int WAVEFORM_OFFSET = 10;        // rows 0..9 belong to the readout; full scale is row 10
const float TRACE_SCALE = 53.0f;       // rows per unit ratio
const int TRACE_BASELINE_ROW = 63;     // row of ratio 0
const float ZERO_DISPLAY_THRESHOLD = 0.005f;  // readouts below it show as 0

extern Adafruit_SSD1306 display;
extern float voltage_values[TRACE_LENGTH];  // index 0 oldest (left) to 127 newest (right)

// Limits the ratio to 0..1, scrolls it in as the newest sample and redraws the screen.
void push_voltage_ratio(float voltage_ratio);
// Clears, draws the trace and the readout, and sends the frame to the panel.
void draw_voltage_curve(float* values);
