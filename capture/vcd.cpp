// Value Change Dump of the I2C bus.
#include "capture/vcd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board/clock.h"
#include "sim/error.h"

namespace sim {

namespace {
constexpr int kScl = 0;
constexpr int kSda = 1;
constexpr char kId[2] = {'!', '"'};
// The text goes out in pieces of about this much: about one write for three frames (each
// write is a system call and, into a file, the kernel's copy into its page cache).
constexpr size_t kFlushBytes = 1 << 20;
// A timestamp line ("#", up to 20 digits and a newline) and two value changes.
constexpr size_t kMostPerInstant = 22 + 2 * 3;
// Times below this (in timescale units) have at most 15 digits above their last three.
constexpr uint64_t kFastLimit = 1000000000000000000ull;
constexpr uint64_t kWarnBytes = 1000ull * 1000 * 1000;

// Measured on the device's traffic at the 100 ns timescale: one frame of 36 transactions and
// 1102 bus bytes per measurement cycle of 76 ms make about 3.72 MB per second.
constexpr double kBytesPerSecond = 3.72e6;
constexpr size_t kHeaderBytes = 200;

const char* unit_name(uint64_t unit_ns) {
  switch (unit_ns) {
    case 1: return "1 ns";
    case 10: return "10 ns";
    case 100: return "100 ns";
    case 1000: return "1 us";
    case 10000: return "10 us";
    case 100000: return "100 us";
    case 1000000: return "1 ms";
    case 10000000: return "10 ms";
    case 100000000: return "100 ms";
    default: return "1 s";
  }
}
}  // namespace

const std::vector<uint32_t>& board_bus_clocks() {
  static const std::vector<uint32_t> clocks = {100000, 400000};
  return clocks;
}

uint64_t vcd_scl_low_ns(uint32_t clock_hz) {
  const uint64_t hz = clock_hz ? clock_hz : 1;
  const uint64_t half = (board::kNsPerSecond + hz) / (2 * hz);  // rounded
  const uint64_t period = (board::kNsPerSecond + hz / 2) / hz;
  const uint64_t low = (half + 99) / 100 * 100;
  return low < period ? low : half;
}

uint64_t vcd_timescale_ns(const std::vector<uint32_t>& clocks_hz) {
  uint64_t unit = board::kNsPerSecond;
  for (uint32_t clock : clocks_hz) {
    const uint64_t hz = clock ? clock : 1;
    if (board::kNsPerSecond % hz != 0) return 1;
    const uint64_t period = board::kNsPerSecond / hz, low = vcd_scl_low_ns(clock);
    while (period % unit != 0 || low % unit != 0) unit /= 10;
  }
  return unit;
}

uint64_t vcd_estimated_bytes(uint64_t from_ns, uint64_t to_ns) {
  if (to_ns <= from_ns) return kHeaderBytes;
  return kHeaderBytes + static_cast<uint64_t>(static_cast<double>(to_ns - from_ns) / 1e9 * kBytesPerSecond);
}

std::string vcd_size_warning(uint64_t from_ns, uint64_t to_ns) {
  const uint64_t bytes = vcd_estimated_bytes(from_ns, to_ns);
  if (bytes <= kWarnBytes) return {};
  char text[200];
  std::snprintf(text, sizeof(text),
                "--i2c-vcd: the capture will take about %.1f GB (about 4 MB per second of virtual time); "
                "--i2c-vcd-from and --i2c-vcd-to keep it small",
                static_cast<double>(bytes) / 1e9);
  return text;
}

VcdWriter::VcdWriter(Sink sink, uint64_t from_ns, uint64_t to_ns, const std::vector<uint32_t>& clocks_hz)
    : sink_(std::move(sink)), unit_ns_(vcd_timescale_ns(clocks_hz)) {
  from_ = from_ns / unit_ns_;
  to_ = std::max(from_ns, to_ns) / unit_ns_ + (std::max(from_ns, to_ns) % unit_ns_ != 0);
  buffer_.resize(kFlushBytes + 4096);
  std::string header = "$version voltmon-sim I2C0 $end\n$timescale ";
  header += unit_name(unit_ns_);
  header +=
      " $end\n"
      "$scope module i2c0 $end\n"
      "$var wire 1 ! scl $end\n"
      "$var wire 1 \" sda $end\n"
      "$upscope $end\n"
      "$enddefinitions $end\n";
  reserve(header.size());
  std::memcpy(buffer_.data() + used_, header.data(), header.size());
  used_ += header.size();
}

void VcdWriter::reserve(size_t bytes) {
  if (used_ + bytes <= buffer_.size()) return;
  flush();
  if (bytes > buffer_.size()) buffer_.resize(bytes);
}

void VcdWriter::flush() {
  if (used_ > 0) sink_(buffer_.data(), used_);
  used_ = 0;
}

namespace {
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the `count` lowest decimal digits of `v` ending just before `end`, two at a time.
inline void put_digits(char* end, uint32_t v, size_t count) {
  for (; count >= 2; count -= 2) {
    const uint32_t pair = v % 100;
    v /= 100;
    end -= 2;
    end[0] = kPairs[2 * pair];
    end[1] = kPairs[2 * pair + 1];
  }
  if (count) *--end = static_cast<char>('0' + v % 10);
}
}  // namespace

void VcdWriter::timestamp(uint64_t t_units) {
  // "#", the decimal digits and a newline. The digits come in two 32-bit halves of at most
  // eight digits each, so the divisions of the two halves do not wait on one another.
  last_ = t_units;
  while (t_units >= next_power_ && digits_ < 20) {
    ++digits_;
    next_power_ = digits_ < 20 ? next_power_ * 10 : ~0ull;
  }
  char* p = buffer_.data() + used_;
  *p = '#';
  char* end = p + 1 + digits_;
  *end = '\n';
  constexpr uint64_t kLow = 100000000;  // eight digits
  if (digits_ <= 8) {
    put_digits(end, static_cast<uint32_t>(t_units), digits_);
  } else if (digits_ <= 16) {
    put_digits(end, static_cast<uint32_t>(t_units % kLow), 8);
    put_digits(end - 8, static_cast<uint32_t>(t_units / kLow), digits_ - 8);
  } else {
    // Beyond 16 digits (more than 31 years in ticks of 100 ns): one digit at a time.
    for (char* d = end; d > p + 1; t_units /= 10) *--d = static_cast<char>('0' + t_units % 10);
  }
  used_ += digits_ + 2;
}

void VcdWriter::begin_dump() {
  dumping_ = true;
  reserve(64);
  timestamp(from_);
  const char values[] = {'$', 'd', 'u', 'm', 'p', 'v', 'a', 'r', 's', '\n',
                         level_[kScl] ? '1' : '0', kId[kScl], '\n',
                         level_[kSda] ? '1' : '0', kId[kSda], '\n',
                         '$', 'e', 'n', 'd', '\n'};
  std::memcpy(buffer_.data() + used_, values, sizeof(values));
  used_ += sizeof(values);
}

// Room for the change has been reserved by add().
inline void VcdWriter::edge(uint64_t t, int signal, bool level) {
  if (level_[signal] == level) return;
  if (t < from_) {
    level_[signal] = level;  // before the window: only the state at its start matters
    return;
  }
  if (t > to_) return;
  if (!dumping_) begin_dump();
  level_[signal] = level;
  if (t != last_) timestamp(t);
  char* p = buffer_.data() + used_;
  p[0] = level ? '1' : '0';
  p[1] = kId[signal];
  p[2] = '\n';
  used_ += 3;
}

// The transaction's edges in time order: edge(p, low, signal, level) at the start of period
// p of the transaction, or (low true) after the low time in it.
template <class Edge>
void VcdWriter::draw(const board::I2cTransaction& t, Edge&& edge) {
  const size_t bytes = 1 + t.bytes.size();  // the address byte, then the data clocked out
  // START: both lines high, SDA falls after the low time.
  edge(0, false, kScl, true);
  edge(0, false, kSda, true);
  edge(0, true, kSda, false);
  uint64_t p = 1;
  for (size_t k = 0; k < bytes; ++k) {
    const uint8_t byte = k == 0 ? static_cast<uint8_t>(t.address << 1) : t.bytes[k - 1];  // write bit 0
    const bool acked = k == 0 ? t.address_acked : k - 1 < t.bytes_acked;
    for (int bit = 0; bit < 9; ++bit, ++p) {
      edge(p, false, kScl, false);
      edge(p, false, kSda, bit < 8 ? ((byte >> (7 - bit)) & 1) != 0 : !acked);
      edge(p, true, kScl, true);
    }
  }
  // STOP: SDA low as SCL falls, SCL rises after the low time, SDA rises at the period's end.
  edge(p, false, kScl, false);
  edge(p, false, kSda, false);
  edge(p, true, kScl, true);
  edge(p + 1, false, kSda, true);
}

namespace {
// A timestamp's last three digits, its newline and the value changes on the lines after it,
// padded so that each is a single store ("123\n1!\n" and a pad the next line overwrites), for
// each value of the three digits.
struct Tails {
  // SCL falls, and SDA goes from the level in bit 1 of the index to the one in bit 0.
  char scl_falls[1000][4][16];
  char scl_rises[1000][8];
  char sda_falls[1000][8];  // START
  char sda_rises[1000][8];  // STOP's end
  Tails() {
    for (int i = 0; i < 1000; ++i) {
      const char digits[4] = {static_cast<char>('0' + i / 100), static_cast<char>('0' + i / 10 % 10),
                              static_cast<char>('0' + i % 10), '\n'};
      for (int levels = 0; levels < 4; ++levels) {
        char* fall = scl_falls[i][levels];
        std::memcpy(fall, digits, 4);
        std::memcpy(fall + 4, "0!\n", 3);
        if ((levels >> 1) != (levels & 1)) std::memcpy(fall + 7, levels & 1 ? "1\"\n" : "0\"\n", 3);
      }
      const struct {
        char* tail;
        const char* change;
      } kinds[] = {{scl_rises[i], "1!\n"}, {sda_falls[i], "0\"\n"}, {sda_rises[i], "1\"\n"}};
      for (const auto& k : kinds) {
        std::memcpy(k.tail, digits, 4);
        std::memcpy(k.tail + 4, k.change, 4);
      }
    }
  }
};
const Tails& tails() {
  static const Tails t;
  return t;
}
// How long SCL's fall and SDA's change after a timestamp are, by the levels as above.
constexpr size_t kFallLength[4] = {7, 10, 10, 7};

// The decimal digits after head[0] ('#'), plus one; grows by a digit past 99..9.
void carry_one(char* head, size_t& length) {
  size_t i = length;
  while (--i > 0 && head[i] == '9') head[i] = '0';
  if (i > 0) {
    ++head[i];
  } else {
    head[1] = '1';
    head[length++] = '0';
  }
}
}  // namespace

// The same text as draw() through edge() for a transaction that starts on an idle bus with
// the dump under way, whose edges all fall inside the window after the last timestamp and
// at times of four digits or more. That skips, per edge, the window checks (nothing is
// before or after it) and SCL's level check (SCL is high at each period's start, so each of
// its edges is a change), and per timestamp the conversion to decimal: times only grow, each
// step (the low time or the rest of the period, both more than zero and less than 1000)
// moves the last three digits and carries at most one into those above. So a timestamp is
// the digits above the last three, kept as text and carried when the last three pass 999,
// followed by the last three from a table. A period whose two timestamps stay below the next
// thousand (all but about one in 1000 / period) has its text placed at once: where each line
// goes follows from the digits' length and whether SDA changes, not from the line before.
void VcdWriter::draw_inside(const board::I2cTransaction& t, uint64_t start, uint64_t period, uint64_t low) {
  char head[32] = {};  // "#" and the digits of the time above its last three; at most 15 of them
  char* digits_end = head + sizeof(head);
  for (uint64_t v = start / 1000; v; v /= 10) *--digits_end = static_cast<char>('0' + v % 10);
  size_t head_length = 1 + static_cast<size_t>(head + sizeof(head) - digits_end);
  std::memmove(head + 1, digits_end, head_length - 1);
  head[0] = '#';
  uint64_t rest = start % 1000;  // the last three digits of the last timestamp written
  const uint64_t high = period - low;

  const Tails& text = tails();
  char* out = buffer_.data() + used_;
  // The head is copied whole (16 bytes) and the line's tail stored past it; the room that
  // add() reserved per instant covers what these stores write beyond the text.
  auto stamp = [&](uint64_t step, const char* tail_of_rest, size_t tail_size, size_t length) {
    rest += step;
    if (rest >= 1000) {
      rest -= 1000;
      carry_one(head, head_length);
    }
    std::memcpy(out, head, 16);
    out += head_length;
    std::memcpy(out, tail_of_rest + rest * tail_size, tail_size);
    out += length;
  };
  // A period of a byte whose two timestamps stay below the next thousand: SCL falls and SDA
  // goes from the level in bit 1 of `levels` to the one in bit 0, then SCL rises.
  auto quick_period = [&](unsigned levels) {
    const char* fall = text.scl_falls[rest + high][levels];
    rest += period;
    std::memcpy(out, head, 16);
    std::memcpy(out + head_length, fall, 16);
    char* rise = out + head_length + kFallLength[levels];
    std::memcpy(rise, head, 16);
    std::memcpy(rise + head_length, text.scl_rises[rest], 8);
    out = rise + head_length + 7;
  };
  auto bit_period = [&](unsigned levels) {
    if (rest + period < 1000) {
      quick_period(levels);
    } else {
      stamp(high, text.scl_falls[0][levels], sizeof(text.scl_falls[0]), kFallLength[levels]);
      stamp(low, text.scl_rises[0], 8, 7);
    }
  };

  stamp(low, text.sda_falls[0], 8, 7);  // START
  unsigned sda = 0;                     // low after START
  const size_t bytes = 1 + t.bytes.size();
  for (size_t k = 0; k < bytes; ++k) {
    const uint8_t byte = k == 0 ? static_cast<uint8_t>(t.address << 1) : t.bytes[k - 1];
    const bool acked = k == 0 ? t.address_acked : k - 1 < t.bytes_acked;
    // SDA's levels before and through the byte's nine periods: the level it had, the eight
    // data bits MSB first, the acknowledge bit.
    const unsigned levels = sda << 9 | static_cast<unsigned>(byte) << 1 | (acked ? 0 : 1);
    if (rest + 9 * period < 1000) {
#pragma GCC unroll 9
      for (int bit = 8; bit >= 0; --bit) quick_period((levels >> bit) & 3);
    } else {
      for (int bit = 8; bit >= 0; --bit) bit_period((levels >> bit) & 3);
    }
    sda = levels & 1;
  }
  bit_period(sda << 1);  // STOP: SDA low as SCL falls, then rises at the period's end
  stamp(high, text.sda_rises[0], 8, 7);

  used_ = static_cast<size_t>(out - buffer_.data());
  last_ = start + (2 + 9 * static_cast<uint64_t>(bytes)) * period;
}

void VcdWriter::add(const board::I2cTransaction& t) {
  const uint64_t hz = t.clock_hz ? t.clock_hz : 1;
  const size_t bytes = 1 + t.bytes.size();
  const uint64_t periods = 2 + 9 * static_cast<uint64_t>(bytes);
  const bool whole_period = board::kNsPerSecond % hz == 0;
  const uint64_t period_ns = board::kNsPerSecond / hz, low_ns = vcd_scl_low_ns(t.clock_hz);
  if (unit_ns_ > 1 &&
      (!whole_period || period_ns % unit_ns_ != 0 || low_ns % unit_ns_ != 0 || t.start_ns % unit_ns_ != 0)) {
    char text[160];
    std::snprintf(text, sizeof(text), "--i2c-vcd: a transaction at %llu ns and %llu Hz falls between the %s ticks",
                  static_cast<unsigned long long>(t.start_ns), static_cast<unsigned long long>(hz), unit_name(unit_ns_));
    throw UsageError(text);
  }
  // A transaction cut before its STOP (a power loss, the end of the run) is drawn up to the
  // cut: its edges before that instant, the lines left as they were then.
  const uint64_t end_ns = t.cut ? t.end_ns : t.start_ns + board::I2cController::transaction_ns(t.clock_hz, bytes);
  const uint64_t cut_ns = t.cut ? t.end_ns : board::kNever;
  if (end_ns / unit_ns_ < from_ && !dumping_ && !t.cut) {
    // Wholly before the window: the bus is idle again at its end.
    level_[kScl] = level_[kSda] = true;
    return;
  }
  if (t.start_ns / unit_ns_ > to_) return;
  reserve(kMostPerInstant * (2 * periods + 2) + 64);
  if (whole_period) {
    // Every edge on the grid: in units, start + p periods (+ the low time).
    const uint64_t start = t.start_ns / unit_ns_, period = period_ns / unit_ns_, low = low_ns / unit_ns_;
    const uint64_t end = start + periods * period;
    // Written at once if it lies wholly inside the window, after the last timestamp, on an
    // idle bus, at times of at least four digits and as many as the last timestamp had (the
    // count timestamp() keeps), with a high and a low time on the grid below 1000 ticks.
    if (fast_ && !t.cut && dumping_ && start >= from_ && end <= to_ && last_ < start + low && level_[kScl] &&
        level_[kSda] && start >= 1000 && start >= next_power_ / 10 && end < kFastLimit && low > 0 && low < period &&
        period < 1000) {
      draw_inside(t, start, period, low);
      return;
    }
    draw(t, [&](uint64_t p, bool after_low, int signal, bool level) {
      const uint64_t at = start + p * period + (after_low ? low : 0);
      if (at < cut_ns / unit_ns_ + (cut_ns % unit_ns_ != 0)) edge(at, signal, level);
    });
  } else {
    // A period that is not whole nanoseconds (the timescale is then 1 ns): each period's start
    // rounded as the controller rounds its bus time.
    draw(t, [&](uint64_t p, bool after_low, int signal, bool level) {
      const uint64_t at = t.start_ns + (p * board::kNsPerSecond + hz / 2) / hz + (after_low ? low_ns : 0);
      if (at < cut_ns) edge(at, signal, level);
    });
  }
}

void VcdWriter::finish(uint64_t end_ns) {
  const uint64_t end = end_ns / unit_ns_ + (end_ns % unit_ns_ != 0);
  const uint64_t last = std::min(std::max(end, from_), to_);
  if (!dumping_) begin_dump();
  reserve(32);
  if (last != last_) timestamp(last);
  flush();
}

}  // namespace sim
