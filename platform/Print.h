// arduino::Print: text and number output shared by the serial port and the display.
//
// Each print call hands its bytes to write() as one piece; println adds CR LF as a piece of
// its own. Results are byte counts, which callers are free to ignore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace arduino {

class __FlashStringHelper;  // a string literal marked for flash; on this core it is plain RAM
#define F(string_literal) (reinterpret_cast<const arduino::__FlashStringHelper*>(string_literal))

constexpr int DEC = 10;
constexpr int HEX = 16;
constexpr int OCT = 8;
constexpr int BIN = 2;

class Print {
 public:
  virtual ~Print() = default;

  virtual size_t write(uint8_t byte) = 0;
  // Writes bytes one at a time until one is refused; devices with a buffer do better.
  virtual size_t write(const uint8_t* buffer, size_t size);
  size_t write(const char* str) { return str ? write(reinterpret_cast<const uint8_t*>(str), std::strlen(str)) : 0; }
  size_t write(const char* buffer, size_t size) { return write(reinterpret_cast<const uint8_t*>(buffer), size); }
  virtual int availableForWrite() { return 0; }
  virtual void flush() {}

  size_t print(const __FlashStringHelper* text);
  size_t print(const char text[]);
  size_t print(char c);
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  size_t print(double number, int digits = 2);

  size_t println(const __FlashStringHelper* text);
  size_t println(const char text[]);
  size_t println(char c);
  size_t println(unsigned char n, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(long long n, int base = DEC);
  size_t println(unsigned long long n, int base = DEC);
  size_t println(double number, int digits = 2);
  size_t println();

 private:
  size_t print_signed(long long n, int base, bool wide);
  size_t print_unsigned(unsigned long long n, int base);
  size_t print_float(double number, int digits);
};

}  // namespace arduino
