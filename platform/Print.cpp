// Number formatting of arduino::Print.
#include "Print.h"

#include <cmath>

namespace arduino {

size_t Print::write(const uint8_t* buffer, size_t size) {
  size_t n = 0;
  while (size--) {
    if (!write(*buffer++)) break;
    ++n;
  }
  return n;
}

size_t Print::print(const __FlashStringHelper* text) { return write(reinterpret_cast<const char*>(text)); }
size_t Print::print(const char text[]) { return write(text); }
size_t Print::print(char c) { return write(static_cast<uint8_t>(c)); }
size_t Print::print(unsigned char n, int base) { return print_unsigned(n, base); }
size_t Print::print(int n, int base) { return print_signed(n, base, false); }
size_t Print::print(unsigned int n, int base) { return print_unsigned(n, base); }
size_t Print::print(long n, int base) { return print_signed(n, base, false); }
size_t Print::print(unsigned long n, int base) { return print_unsigned(n, base); }
size_t Print::print(long long n, int base) { return print_signed(n, base, true); }
size_t Print::print(unsigned long long n, int base) { return print_unsigned(n, base); }
size_t Print::print(double number, int digits) { return print_float(number, digits); }

size_t Print::println() { return write("\r\n", 2); }
size_t Print::println(const __FlashStringHelper* text) { return print(text) + println(); }
size_t Print::println(const char text[]) { return print(text) + println(); }
size_t Print::println(char c) { return print(c) + println(); }
size_t Print::println(unsigned char n, int base) { return print(n, base) + println(); }
size_t Print::println(int n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned int n, int base) { return print(n, base) + println(); }
size_t Print::println(long n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned long n, int base) { return print(n, base) + println(); }
size_t Print::println(long long n, int base) { return print(n, base) + println(); }
size_t Print::println(unsigned long long n, int base) { return print(n, base) + println(); }
size_t Print::println(double number, int digits) { return print(number, digits) + println(); }

namespace {

char digit_char(unsigned digit) { return static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10); }

// Digits of n in the given base, most significant first, written backwards from `end`.
// A 32-bit processor divides 64-bit values in a library routine: only the digits of a value
// above 32 bits take that path.
char* format_digits(unsigned long long n, int base, char* end) {
  char* p = end;
  const unsigned b = static_cast<unsigned>(base);
  for (; n > 0xFFFFFFFFULL; n /= b) *--p = digit_char(static_cast<unsigned>(n % b));
  uint32_t m = static_cast<uint32_t>(n);
  do {
    *--p = digit_char(m % b);
    m /= b;
  } while (m != 0);
  return p;
}

// 0.5 divided by 10.0 `digits` times, one division after the other, for the usual numbers of
// decimals: the same doubles as the division loop, computed once by the compiler.
constexpr int kTabulatedDigits = 8;
struct RoundingTable {
  double half_unit[kTabulatedDigits + 1] = {};
  constexpr RoundingTable() {
    double r = 0.5;
    for (int i = 0; i <= kTabulatedDigits; ++i) {
      half_unit[i] = r;
      r /= 10.0;
    }
  }
};
constexpr RoundingTable kRounding;

}  // namespace

size_t Print::print_unsigned(unsigned long long n, int base) {
  if (base == 0) return write(static_cast<uint8_t>(n));  // base 0 sends the value as a raw byte
  if (base < 2 || base > 36) base = DEC;
  char buffer[8 * sizeof(n) + 1];
  char* end = buffer + sizeof(buffer);
  char* start = format_digits(n, base, end);
  return write(start, static_cast<size_t>(end - start));
}

size_t Print::print_signed(long long n, int base, bool wide) {
  if (base == 0) return write(static_cast<uint8_t>(n));
  // Other bases show the two's complement bit pattern, 32 bits wide as int and long are on
  // the device.
  if (base != DEC)
    return print_unsigned(wide ? static_cast<unsigned long long>(n) : static_cast<uint32_t>(n), base);
  char buffer[8 * sizeof(n) + 2];
  char* end = buffer + sizeof(buffer);
  const unsigned long long magnitude =
      n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  char* start = format_digits(magnitude, DEC, end);
  if (n < 0) *--start = '-';
  return write(start, static_cast<size_t>(end - start));
}

// Fixed-point output of a double with `digits` decimals, rounding half up by adding 0.5 in
// the last place first; all steps in double arithmetic.
size_t Print::print_float(double number, int digits) {
  if (digits < 0) digits = 2;
  if (std::isnan(number)) return write("nan");
  if (std::isinf(number)) return write("inf");
  if (number > 4294967040.0 || number < -4294967040.0) return write("ovf");

  char buffer[64];
  size_t used = 0;
  size_t total = 0;
  auto put = [&](char c) {
    if (used == sizeof(buffer)) {
      total += write(buffer, used);
      used = 0;
    }
    buffer[used++] = c;
  };

  if (number < 0.0) {
    put('-');
    number = -number;
  }
  double rounding = kRounding.half_unit[digits < kTabulatedDigits ? digits : kTabulatedDigits];
  for (int i = kTabulatedDigits; i < digits; ++i) rounding /= 10.0;
  number += rounding;

  const uint32_t int_part = static_cast<uint32_t>(number);
  double remainder = number - static_cast<double>(int_part);
  char integer[12];
  char* end = integer + sizeof(integer);
  for (char* p = format_digits(int_part, DEC, end); p < end; ++p) put(*p);

  if (digits > 0) put('.');
  while (digits-- > 0) {
    remainder *= 10.0;
    const unsigned digit = static_cast<unsigned>(remainder);
    put(static_cast<char>('0' + digit));
    remainder -= digit;
  }
  return total + write(buffer, used);
}

}  // namespace arduino
