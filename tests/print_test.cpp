// Number and text formatting of arduino::Print, as the serial report and the readout use it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Print.h"

namespace {

// Records every write as its own piece.
class Recorder : public arduino::Print {
 public:
  // Forwards to the buffer overload, so a byte written alone also becomes a piece of its own and
  // byte-by-byte output shows in the piece count.
  size_t write(uint8_t byte) override { return write(&byte, 1); }
  size_t write(const uint8_t* data, size_t size) override {
    pieces.emplace_back(reinterpret_cast<const char*>(data), size);
    return size;
  }
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  // One element per write call, in call order; text() joins them, which loses the boundaries
  // between writes.
  std::vector<std::string> pieces;
};

struct FloatCase {
  double number;
  int digits;
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case in
// place of a dump of the struct's bytes.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.number << " with " << c.digits << " digits"; }

class PrintFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(PrintFloat, FormatsAsFixedPointWithRoundingHalfUp) {
  const FloatCase& c = GetParam();
  Recorder out;
  const size_t n = out.print(c.number, c.digits);
  EXPECT_EQ(out.text(), c.expected);
  // The returned count has to match the bytes expected, so "ovf" must return 3.
  EXPECT_EQ(n, std::string(c.expected).size());
  EXPECT_EQ(out.pieces.size(), 1u) << "one print is one write";
}

const double kInf = std::numeric_limits<double>::infinity();

// Rounding acts on the stored binary value: 1.005 is held slightly below the half and gives 1.00,
// while 99.995f widens to about 99.995003 and carries through to 100.00. Negative digit counts
// give two decimals, and negative zero prints without a sign although -0.001 keeps its own.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PrintFloat,
    ::testing::Values(FloatCase{1.999, 2, "2.00"}, FloatCase{-0.001, 2, "-0.00"}, FloatCase{-0.0, 2, "0.00"},
                      FloatCase{0.0, 2, "0.00"}, FloatCase{4294967040.0, 2, "4294967040.00"},
                      FloatCase{4294967041.0, 2, "ovf"}, FloatCase{-4294967040.0, 2, "-4294967040.00"},
                      FloatCase{-4294967041.0, 2, "ovf"}, FloatCase{1.005, 2, "1.00"}, FloatCase{2.5, 0, "3"},
                      FloatCase{std::nan(""), 2, "nan"}, FloatCase{kInf, 2, "inf"}, FloatCase{-kInf, 3, "inf"},
                      FloatCase{1.234, -1, "1.23"}, FloatCase{1.5, -7, "1.50"},
                      // The device prints floats widened to double.
                      FloatCase{static_cast<double>(99.995f), 2, "100.00"},
                      FloatCase{static_cast<double>(99.994f), 2, "99.99"},
                      FloatCase{static_cast<double>(3.3f), 4, "3.3000"},
                      FloatCase{static_cast<double>(1047.0f), 2, "1047.00"},
                      FloatCase{static_cast<double>(0.00333766802f), 4, "0.0033"},
                      FloatCase{-12.3456, 3, "-12.346"}, FloatCase{0.5, 1, "0.5"}));

TEST(PrintInteger, WritesDecimalDigitsWithSignOnlyWhenNegative) {
  // The lowest value is written as -2147483647L - 1 because 2147483648 does not fit a 32-bit long,
  // even before the minus is applied.
  const struct {
    long value;
    const char* expected;
  } cases[] = {{0, "0"}, {7, "7"}, {20, "20"}, {537, "537"}, {1023, "1023"}, {-5, "-5"},
               {2147483647L, "2147483647"}, {-2147483647L - 1, "-2147483648"}};
  for (const auto& c : cases) {
    Recorder out;
    out.print(static_cast<int>(c.value));
    EXPECT_EQ(out.text(), c.expected);
    EXPECT_EQ(out.pieces.size(), 1u);
  }
}

TEST(PrintInteger, OtherBasesPrintTheBitPattern) {
  Recorder out;
  out.print(255, arduino::HEX);
  out.print(' ');
  out.print(5, arduino::BIN);
  out.print(' ');
  // Eight digits are expected, so the pattern is 32 bits wide even where the host's long has 64.
  out.print(-1, arduino::HEX);
  EXPECT_EQ(out.text(), "FF 101 FFFFFFFF");
}

TEST(Println, EndsEachItemWithCrLfAsAPieceOfItsOwn) {
  Recorder out;
  out.println("V");
  out.println(12.5, 2);
  out.println(42);
  out.println(F("flash"));
  out.println();
  const std::vector<std::string> expected = {"V", "\r\n", "12.50", "\r\n", "42", "\r\n", "flash", "\r\n", "\r\n"};
  // Comparing pieces instead of text() also checks that item and line end are separate writes; the
  // empty println adds just the final "\r\n".
  EXPECT_EQ(out.pieces, expected);
}

TEST(PrintText, WritesUtf8BytesUpToTheTerminator) {
  Recorder out;
  // The count is in bytes: five characters of three bytes each, plus the colon and space, make 17.
  EXPECT_EQ(out.print("零点校准值: "), 17u);
  EXPECT_EQ(out.text(), "零点校准值: ");
  // The cast selects the C string overload, since a bare nullptr does not name a character type.
  EXPECT_EQ(out.print(static_cast<const char*>(nullptr)), 0u);
}

}  // namespace
