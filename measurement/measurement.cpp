// The measurement pipeline. All arithmetic is single precision except the two steps that are
// named double; float to int conversions truncate toward zero.
#include "measurement.h"

#include <cmath>

float ADC_ZERO_OFFSET = 0.0f;
float kalman_x = 0.0f;
float kalman_P = 1.0f;

void calibrate_adc_zero() {
  uint32_t sum = 0;
  for (int i = 0; i < calibration_samples; i++) {
    sum += static_cast<uint32_t>(analogRead(ADC_INPUT_PIN));
    delay(1);
  }
  // Whatever the input carries meanwhile becomes the offset: nothing is filtered out.
  ADC_ZERO_OFFSET = static_cast<float>(sum) / static_cast<float>(calibration_samples);
  Serial.print("零点校准值: ");
  Serial.println(ADC_ZERO_OFFSET, 2);
}

int apply_zero_calibration(int raw_value) {
  const float calibrated = static_cast<float>(raw_value) - ADC_ZERO_OFFSET;
  const int counts = static_cast<int>(calibrated);
  return counts > 0 ? counts : 0;
}

float kalman_filter(float measurement) {
  const float x_pred = kalman_x;
  const float P_pred = kalman_P + kalman_Q;
  const float K = P_pred / (P_pred + kalman_R);
  // x + K * (z - x) with one rounding of the product and sum, as the FPU's fused
  // multiply-add gives it.
  kalman_x = std::fma(K, measurement - x_pred, x_pred);
  kalman_P = (1.0f - K) * P_pred;
  return kalman_x;
}

float adc_to_voltage(float filtered_adc) {
  const float fraction = filtered_adc / ADC_MAX_VALUE;
  return static_cast<float>(static_cast<double>(fraction) * REFERENCE_VOLTAGE *
                            static_cast<double>(ADC_CALIBRATION_FACTOR));
}

float voltage_to_ratio(float voltage) { return static_cast<float>(static_cast<double>(voltage) / REFERENCE_VOLTAGE); }
