// The voltage monitor: start-up sequence and measurement cycle.
//
// At power-up the device shows a calibration screen, averages 500 readings as its zero
// offset, shows the offset, and then measures for ever: one reading, one serial report line
// and one redraw of the waveform screen per cycle, then a 50 ms pause (about 76 ms a cycle).
#include <Arduino.h>
#include <Wire.h>
#include <Adafruit_GFX.h>
#include <Adafruit_SSD1306.h>

#include "../measurement/measurement.h"
#include "../waveform/waveform.h"
#include "report.h"

const pin_size_t I2C_SDA_PIN = 4;
const pin_size_t I2C_SCL_PIN = 5;
const unsigned long SERIAL_BAUD = 115200;
const uint8_t OLED_I2C_ADDRESS = 0x3C;
const int OLED_RESET_PIN = -1;  // no reset line
const uint32_t OLED_CLOCK_DURING = 400000;
const uint32_t OLED_CLOCK_AFTER = 100000;
const unsigned long STARTUP_PAUSE_MS = 1000;
const unsigned long CYCLE_PAUSE_MS = 50;

// Constructed before the bus object: it only records its arguments.
Adafruit_SSD1306 display(SCREEN_WIDTH, SCREEN_HEIGHT, &Wire, OLED_RESET_PIN, OLED_CLOCK_DURING, OLED_CLOCK_AFTER);

void setup() {
  // Pins first: the bus refuses other pins once it runs.
  Wire.setSDA(I2C_SDA_PIN);
  Wire.setSCL(I2C_SCL_PIN);
  Wire.begin();
  Serial.begin(SERIAL_BAUD);

  if (!display.begin(SSD1306_SWITCHCAPVCC, OLED_I2C_ADDRESS, true, true)) {
    print_display_failure();
    // Halted until reset; USB goes on being serviced, nothing more is sent or drawn.
    for (;;) {
      delay(1000);
    }
  }

  display.clearDisplay();
  display.setTextSize(1);
  display.setTextColor(SSD1306_WHITE);
  display.setCursor(0, 0);
  display.println("精密ADC校准中...");
  display.display();

  calibrate_adc_zero();
  ADC_ZERO_OFFSET += ZERO_OFFSET_ADJUSTMENT;

  display.clearDisplay();
  display.setCursor(0, 0);
  display.print("零点校准: ");
  display.println(ADC_ZERO_OFFSET, 2);
  display.println("开始监测...");
  display.display();
  delay(STARTUP_PAUSE_MS);
}

void loop() {
  const int raw_adc = analogRead(ADC_INPUT_PIN);
  const int calibrated_adc = apply_zero_calibration(raw_adc);
  const float filtered_adc = kalman_filter(static_cast<float>(calibrated_adc));
  const float voltage = adc_to_voltage(filtered_adc);
  print_report_line(raw_adc, calibrated_adc, filtered_adc, voltage);
  const float voltage_ratio = voltage_to_ratio(voltage);
  push_voltage_ratio(voltage_ratio);
  delay(CYCLE_PAUSE_MS);
}
