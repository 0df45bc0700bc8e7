// The serial report. Each piece is its own write: a host may receive a line in several
// parts, but only the main thread writes, so lines never interleave.
#include "report.h"

#include <Arduino.h>

void print_report_line(int raw_adc, int calibrated_adc, float filtered_adc, float voltage) {
  Serial.print("原始ADC值: ");
  Serial.print(raw_adc);
  Serial.print("  零点校准后ADC值: ");
  Serial.print(calibrated_adc);
  Serial.print("  卡尔曼滤波后ADC: ");
  Serial.print(filtered_adc, 2);
  Serial.print("  计算最终电压: ");
  Serial.print(voltage, 4);
  Serial.println("V");
}

void print_display_failure() { Serial.println("SSD1306初始化失败"); }
