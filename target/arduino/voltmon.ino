// voltmon: a single-channel USB voltage monitor with an OLED trace.
//
// The firmware lives in src/ (src/app/voltmon.cpp has setup() and loop()); this file only
// names the libraries it is built with.
#include <Arduino.h>
#include <Wire.h>
#include <Adafruit_GFX.h>
#include <Adafruit_SSD1306.h>
