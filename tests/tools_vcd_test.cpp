// The bus capture as a logic analyser shows it: the waveform decoded back into START, bytes,
// acknowledge bits and STOP, its timing against the controller's bus time, and the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/i2c.h"
#include "capture/vcd.h"
#include "file_helpers.h"
#include "sim/error.h"
#include "sim_process.h"

namespace {

struct Change {
  uint64_t t;
  int signal;  // 0 SCL, 1 SDA
  bool level;
};

struct Dump {
  std::string header;
  uint64_t first_ns = 0;  // the time of $dumpvars
  bool initial[2] = {false, false};
  std::vector<Change> changes;
  uint64_t last_ns = 0;  // the last timestamp
};

// The dump's times are in units of its timescale; the parsed dump is in nanoseconds.
uint64_t timescale_ns(const std::string& header) {
  const size_t at = header.find("$timescale ");
  if (at == std::string::npos) return 0;
  const std::string rest = header.substr(at + 11);
  const uint64_t n = std::stoull(rest);
  const std::string unit = rest.substr(rest.find(' ') + 1, 2);
  const uint64_t scale = unit == "ns" ? 1 : unit == "us" ? 1000 : unit == "ms" ? 1000000 : 1000000000;
  return n * scale;
}

Dump parse(const std::string& text) {
  Dump d;
  uint64_t unit = 1;
  std::istringstream in(text);
  std::string line;
  uint64_t now = 0;
  bool in_dumpvars = false, defined = false, have_first = false;
  while (std::getline(in, line)) {
    if (!defined) {
      d.header += line + "\n";
      if (line == "$enddefinitions $end") defined = true, unit = timescale_ns(d.header);
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '#') {
      now = std::stoull(line.substr(1)) * unit;
      if (!have_first) d.first_ns = now, have_first = true;
      EXPECT_GE(now, d.last_ns) << "time goes backwards";
      d.last_ns = now;
    } else if (line == "$dumpvars") {
      in_dumpvars = true;
    } else if (line == "$end") {
      in_dumpvars = false;
    } else {
      EXPECT_EQ(line.size(), 2u) << line;
      const int signal = line[1] == '!' ? 0 : 1;
      EXPECT_TRUE(line[1] == '!' || line[1] == '"') << line;
      if (in_dumpvars)
        d.initial[signal] = line[0] == '1';
      else
        d.changes.push_back({now, signal, line[0] == '1'});
    }
  }
  return d;
}

// What a decoder sees on the two lines.
struct Decoded {
  int starts = 0, stops = 0;
  std::vector<std::vector<int>> bits;  // per transaction: every bit sampled at SCL rising
  uint64_t last_stop_ns = 0;
};

Decoded decode(const Dump& d) {
  Decoded out;
  bool level[2] = {d.initial[0], d.initial[1]};
  for (const Change& c : d.changes) {
    if (c.signal == 1 && level[0]) {  // SDA moves while SCL is high
      if (!c.level) {
        ++out.starts;
        out.bits.emplace_back();
      } else {
        ++out.stops;
        out.last_stop_ns = c.t;
        // The clock pulse that carries STOP is no bit: an unfinished byte is dropped.
        if (!out.bits.empty()) out.bits.back().resize(out.bits.back().size() / 9 * 9);
      }
    }
    if (c.signal == 0 && c.level && !level[0] && !out.bits.empty()) out.bits.back().push_back(level[1]);
    level[c.signal] = c.level;
  }
  return out;
}

// A capture drawn for the clocks its transactions run at.
std::string capture(const std::vector<board::I2cTransaction>& ts, uint64_t from, uint64_t to, uint64_t end) {
  std::string text;
  std::vector<uint32_t> clocks;
  for (const auto& t : ts) clocks.push_back(t.clock_hz);
  sim::VcdWriter vcd([&](const char* p, size_t n) { text.append(p, n); }, from, to, clocks);
  for (const auto& t : ts) vcd.add(t);
  vcd.finish(end);
  return text;
}

board::I2cTransaction transaction(uint64_t start, uint32_t hz, uint8_t address, std::vector<uint8_t> bytes,
                                  bool address_acked, size_t bytes_acked) {
  board::I2cTransaction t;
  t.start_ns = start;
  t.clock_hz = hz;
  t.address = address;
  t.bytes = std::move(bytes);
  t.address_acked = address_acked;
  t.bytes_acked = bytes_acked;
  t.end_ns = start + board::I2cController::transaction_ns(hz, 1 + t.bytes.size());
  return t;
}

std::vector<int> bits_of(uint8_t byte, bool acked) {
  std::vector<int> b;
  for (int i = 7; i >= 0; --i) b.push_back((byte >> i) & 1);
  b.push_back(acked ? 0 : 1);
  return b;
}

struct Case {
  const char* name;
  board::I2cTransaction t;
  // Worked out by hand: the clock period, SCL's low time (half the period rounded up to
  // 100 ns), and the end of STOP: START, nine periods per byte with the address byte, STOP.
  uint64_t period_ns, low_ns, end_ns;
};

TEST(I2cCapture, DecodesBackToTheBytesAndAcknowledgesWithinTheChargedBusTime) {
  const Case cases[] = {
      {"acknowledged at 400 kHz", transaction(1000, 400000, 0x3C, {0x00, 0xFF, 0xA5, 0x5A}, true, 4), 2500, 1300,
       1000 + 47 * 2500},
      {"nobody answers at 100 kHz", transaction(5000, 100000, 0x3C, {}, false, 0), 10000, 5000, 5000 + 11 * 10000},
      {"second byte refused at 1 MHz", transaction(0, 1000000, 0x51, {0x40, 0x81}, true, 1), 1000, 500, 29 * 1000},
      // 3000.003 ns a period: SCL low for half of the whole 3000 ns; 20 periods end at 60000.06 ns.
      {"odd clock 333 kHz", transaction(7, 333333, 0x7F, {0x01}, true, 1), 3000, 1500, 7 + 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dump d = parse(capture({c.t}, 0, board::kNever, c.t.end_ns + 10000));
    EXPECT_TRUE(d.initial[0] && d.initial[1]) << "idle bus is high";
    const Decoded got = decode(d);
    ASSERT_EQ(got.starts, 1);
    ASSERT_EQ(got.stops, 1);
    std::vector<int> want = bits_of(static_cast<uint8_t>(c.t.address << 1), c.t.address_acked);
    for (size_t i = 0; i < c.t.bytes.size(); ++i) {
      const auto b = bits_of(c.t.bytes[i], i < c.t.bytes_acked);
      want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got.bits[0], want);
    // Start and end on the controller's bus time; each line's edges at least the high time
    // apart, SDA moving only as SCL falls or (START, STOP) while SCL is high.
    const uint64_t period = c.period_ns;
    const uint64_t low = c.low_ns;
    EXPECT_EQ(sim::vcd_scl_low_ns(c.t.clock_hz), low);
    ASSERT_FALSE(d.changes.empty());
    EXPECT_EQ(d.changes.front().t, c.t.start_ns + low) << "START: SDA falls after the low time";
    EXPECT_EQ(got.last_stop_ns, c.end_ns) << "STOP ends the transaction's last period";
    uint64_t last[2] = {0, 0};
    bool seen[2] = {false, false}, scl = true;
    for (const Change& ch : d.changes) {
      if (seen[ch.signal]) {
        EXPECT_GE(ch.t - last[ch.signal], period - low) << "at " << ch.t;
      }
      seen[ch.signal] = true;
      if (ch.signal == 1 && !scl) {
        EXPECT_EQ(ch.t, last[0]) << "SDA moves with the falling SCL at " << ch.t;
      }
      if (ch.signal == 0) scl = ch.level;
      last[ch.signal] = ch.t;
    }
  }
}

TEST(I2cCapture, TimescaleIsTheCoarsestThatPlacesEveryEdgeExactly) {
  // SCL low for the half period rounded up to 100 ns: fast mode's 1.3 us at 400 kHz.
  EXPECT_EQ(sim::vcd_scl_low_ns(100000), 5000u);
  EXPECT_EQ(sim::vcd_scl_low_ns(400000), 1300u);
  EXPECT_EQ(sim::vcd_scl_low_ns(1000000), 500u);
  EXPECT_EQ(sim::vcd_scl_low_ns(10000000), 50u) << "no high time left: the half period";
  const struct {
    std::vector<uint32_t> clocks;
    uint64_t unit_ns;
  } cases[] = {
      {{100000, 400000}, 100},  // periods 10 us and 2.5 us, low 5 us and 1.3 us: the board's bus
      {{100000}, 1000},
      {{400000}, 100},
      {{1000000}, 100},         // 1 us, low 500 ns
      {{10000000}, 10},         // 100 ns, low 50 ns
      {{50}, 10000000},         // 20 ms, low 10 ms
      {{1}, 100000000},         // 1 s, low 500 ms
      {{333333}, 1},            // not whole nanoseconds
      {{100000, 333333}, 1},
      {{}, 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::vcd_timescale_ns(c.clocks), c.unit_ns) << c.clocks.size();
  EXPECT_EQ(sim::vcd_timescale_ns(sim::board_bus_clocks()), 100u);

  // Every edge of a frame-sized 400 kHz transaction at a start on the board's 500 ns grid is
  // a whole number of ticks; a start or a clock off the grid is refused, not rounded.
  std::string text;
  sim::VcdWriter vcd([&](const char* p, size_t n) { text.append(p, n); }, 0, board::kNever);
  EXPECT_EQ(vcd.timescale_ns(), 100u);
  std::vector<uint8_t> frame(32, 0x5A);
  const auto t = transaction(2500000500u, 400000, 0x3C, frame, true, 32);
  vcd.add(t);
  EXPECT_THROW(vcd.add(transaction(t.end_ns + 50, 400000, 0x3C, {}, false, 0)), sim::UsageError);
  EXPECT_THROW(vcd.add(transaction(t.end_ns + 1000, 300000, 0x3C, {}, false, 0)), sim::UsageError);
  vcd.finish(t.end_ns);
  const Dump d = parse(text);
  ASSERT_FALSE(d.changes.empty());
  EXPECT_EQ(d.changes.front().t, t.start_ns + 1300) << "START: SDA falls after the low time";
  EXPECT_EQ(decode(d).last_stop_ns, 2500000500u + 299 * 2500) << "33 bytes at 400 kHz: 299 periods";
  EXPECT_EQ(decode(d).bits.at(0).size(), 33u * 9);
}

TEST(I2cCapture, SizeIsSaidBeforeARunWhenItWouldPassAGigabyte) {
  const uint64_t s = board::kNsPerSecond;
  // About 4 MB a second of the device's traffic.
  EXPECT_GT(sim::vcd_estimated_bytes(0, 10 * s), 30'000'000u);
  EXPECT_LT(sim::vcd_estimated_bytes(0, 10 * s), 50'000'000u);
  EXPECT_EQ(sim::vcd_estimated_bytes(5 * s, 5 * s), sim::vcd_estimated_bytes(0, 0));
  EXPECT_EQ(sim::vcd_size_warning(0, 60 * s), "");
  const std::string warning = sim::vcd_size_warning(0, 3600 * s);
  EXPECT_NE(warning.find("GB"), std::string::npos) << warning;
  EXPECT_NE(warning.find("--i2c-vcd-from"), std::string::npos) << warning;
  EXPECT_EQ(sim::vcd_size_warning(3000 * s, 3010 * s), "") << "a window keeps it small";
}

TEST(I2cCapture, BackToBackTransactionsAtChangingClocksStayApartAndInOrder) {
  auto a = transaction(0, 100000, 0x3C, {0x00, 0xAE}, true, 2);
  auto b = transaction(a.end_ns, 400000, 0x3C, {0x40, 0x12, 0x34}, true, 3);
  auto c = transaction(b.end_ns, 100000, 0x3D, {}, false, 0);
  const Dump d = parse(capture({a, b, c}, 0, board::kNever, c.end_ns));
  const Decoded got = decode(d);
  EXPECT_EQ(got.starts, 3);
  EXPECT_EQ(got.stops, 3);
  ASSERT_EQ(got.bits.size(), 3u);
  EXPECT_EQ(got.bits[1].size(), 4u * 9);
  EXPECT_EQ(got.bits[2], bits_of(0x3D << 1, false));
  EXPECT_EQ(d.last_ns, c.end_ns);
  EXPECT_EQ(decode(d).last_stop_ns, c.end_ns);
}

TEST(I2cCapture, WindowKeepsOnlyItsChangesAndStartsFromTheBusStateThen) {
  auto a = transaction(0, 400000, 0x3C, {0x00, 0x22}, true, 2);
  auto b = transaction(1000000, 400000, 0x3C, {0x40, 0xF0}, true, 2);
  // A window from inside b's first data byte to the end of the run.
  const uint64_t from = b.start_ns + 12000, to = 5000000;
  const std::string text = capture({a, b}, from, to, 3000000);
  const Dump d = parse(text);
  EXPECT_EQ(d.first_ns, from);
  for (const Change& c : d.changes) {
    EXPECT_GE(c.t, from);
    EXPECT_LE(c.t, to);
  }
  EXPECT_EQ(d.last_ns, 3000000u) << "closes at the end of the run inside the window";
  // The state at `from` is the full capture's state there.
  const Dump full = parse(capture({a, b}, 0, board::kNever, 3000000));
  bool level[2] = {true, true};
  size_t before = 0;
  for (const Change& c : full.changes)
    if (c.t < from) level[c.signal] = c.level, ++before;
  EXPECT_EQ(d.initial[0], level[0]);
  EXPECT_EQ(d.initial[1], level[1]);
  EXPECT_EQ(d.changes.size() + before, full.changes.size());

  // A window that ends before the run does: nothing after it, closed at its end.
  const Dump cut = parse(capture({a, b}, 0, 500000, 3000000));
  EXPECT_EQ(decode(cut).starts, 1);
  EXPECT_EQ(cut.last_ns, 500000u);
}

// Random traffic written twice, once with transactions inside the window taken from the
// previous timestamp's digits and once edge by edge: the two files must be the same bytes.
// The cases put times where the digits are most easily got wrong: across thousands (the
// last three digits come from a table), across powers of ten (a timestamp one digit longer),
// below 1000 and beyond 17 digits (where only edge by edge is used), and windows that open
// or close inside a transaction.
TEST(I2cCapture, TransactionsInsideTheWindowWriteTheSameTextAsEdgeByEdge) {
  struct Traffic {
    const char* name;
    std::vector<uint32_t> clocks;  // chosen from at random per transaction
    uint64_t first_ns;             // the first transaction's start
    uint64_t grid_ns;              // starts and gaps are multiples of this
    uint64_t most_gap_ns;
    bool overlapping = false;  // a transaction may start before the one before it ended
  };
  const Traffic kinds[] = {
      {"the board's clocks from power-up", {400000, 100000}, 0, 500, 40000},
      {"across the eighth power of ten", {400000}, 9999990000ull, 500, 3000},
      {"across the twelfth power of ten", {400000, 100000}, 99999999950000ull, 500, 20000},
      {"1 MHz on a 100 ns grid", {1000000}, 123456700, 100, 5000},
      {"10 MHz in ticks of 10 ns", {10000000}, 999999000, 10, 300},
      {"100 kHz alone in ticks of 1 us", {100000}, 999000000, 1000, 50000},
      {"500 MHz from power-up: times of two digits", {500000000}, 0, 1, 10},
      {"18 digits and more in ticks of 10 ns", {10000000}, 9999999999999000000ull, 10, 200},
      {"a clock that is no whole number of ns", {333333, 400000}, 5000000, 1, 7000},
      {"starts that overlap the transaction before", {400000}, 3000000, 500, 2000, true},
  };
  std::mt19937_64 random(20251222);
  for (const Traffic& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::vector<board::I2cTransaction> ts;
    uint64_t now = kind.first_ns;
    for (int i = 0; i < 60; ++i) {
      const uint32_t hz = kind.clocks[random() % kind.clocks.size()];
      std::vector<uint8_t> bytes(random() % 3 == 0 ? random() % 3 : random() % 40);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      const bool address_acked = random() % 8 != 0;
      const size_t acked = address_acked ? bytes.size() - (random() % 4 == 0 && !bytes.empty()) : 0;
      ts.push_back(transaction(now, hz, static_cast<uint8_t>(random() % 128), bytes, address_acked, acked));
      now = ts.back().end_ns + random() % (kind.most_gap_ns / kind.grid_ns + 1) * kind.grid_ns;
      if (kind.overlapping && random() % 2) now = ts.back().start_ns + random() % 4 * kind.grid_ns;
    }
    const uint64_t first = ts.front().start_ns, span = now - first;
    const struct {
      uint64_t from, to;
    } windows[] = {
        {0, board::kNever},
        {first + span / 3 + 7, board::kNever},  // opens inside the traffic, off the grid
        {0, first + span / 2 + 3},              // closes inside it
        {first + random() % span, first + random() % span + span / 4},
        {now + 1000, board::kNever},  // after it all
    };
    for (const auto& w : windows) {
      std::string text[2];
      for (int fast = 0; fast < 2; ++fast) {
        sim::VcdWriter vcd([&](const char* p, size_t n) { text[fast].append(p, n); }, w.from, w.to, kind.clocks);
        vcd.use_fast_path(fast == 1);
        for (const auto& t : ts) vcd.add(t);
        vcd.finish(now + 5000);
      }
      const size_t differs =
          static_cast<size_t>(std::mismatch(text[0].begin(), text[0].end(), text[1].begin(), text[1].end()).first -
                              text[0].begin());
      EXPECT_TRUE(text[1] == text[0]) << "window " << w.from << " to " << w.to << ": from byte " << differs << " '"
                                      << text[0].substr(differs, 40) << "' became '" << text[1].substr(differs, 40)
                                      << "'";
    }
  }
}

// A write cut on the way (the power lost, the run ended) is drawn up to the cut: the whole
// write's changes before the cut's instant and none from it on; the next write then starts
// from the lines as the cut left them and decodes whole. Cuts within START, at the end of the
// address byte's acknowledge, within a data bit, within an acknowledge bit, within STOP.
// (A byte is answered as its acknowledge bit begins: byte k at period 9 + 9k.)
TEST(I2cCapture, AWriteCutOnTheWayIsDrawnUpToTheCut) {
  constexpr uint64_t kPeriod = 2500;  // ns at 400 kHz
  const board::I2cTransaction whole = transaction(100000, 400000, 0x3C, {0x40, 0xA5, 0x5A, 0xFF, 0x00}, true, 5);
  const board::I2cTransaction next = transaction(whole.end_ns + 50000, 400000, 0x3C, {0x40, 0x81}, true, 2);
  for (uint64_t after : {1000u, 25000u, 26300u, 46000u, 135700u, 138500u}) {
    SCOPED_TRACE("cut " + std::to_string(after) + " ns after START");
    board::I2cTransaction cut = whole;
    cut.cut = true;
    cut.end_ns = whole.start_ns + after;
    size_t begun = 0;  // bytes on the wire whose first bit had begun (byte k with period 1 + 9k)
    while (begun < 6 && kPeriod * (1 + 9 * begun) < after) ++begun;
    cut.bytes.resize(begun > 0 ? begun - 1 : 0);
    cut.bytes_acked = 0;
    while (cut.bytes_acked < cut.bytes.size() && kPeriod * (9 + 9 * (cut.bytes_acked + 1)) <= after) ++cut.bytes_acked;
    const Dump a = parse(capture({whole, next}, 0, board::kNever, next.end_ns + 10000));
    const Dump b = parse(capture({cut, next}, 0, board::kNever, next.end_ns + 10000));
    std::vector<Change> want, got_before;
    for (const Change& c : a.changes)
      if (c.t < cut.end_ns) want.push_back(c);
    size_t i = 0;
    for (; i < b.changes.size() && b.changes[i].t < next.start_ns; ++i) got_before.push_back(b.changes[i]);
    ASSERT_EQ(got_before.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got_before[k].t, want[k].t) << k;
      EXPECT_EQ(got_before[k].signal, want[k].signal) << k;
      EXPECT_EQ(got_before[k].level, want[k].level) << k;
    }
    const Decoded decoded = decode(b);
    ASSERT_EQ(decoded.starts, after > sim::vcd_scl_low_ns(400000) ? 2 : 1) << "SDA falls for START after the low time";
    std::vector<int> next_bits = bits_of(static_cast<uint8_t>(0x3C << 1), true);
    for (uint8_t byte : next.bytes) {
      const auto bits = bits_of(byte, true);
      next_bits.insert(next_bits.end(), bits.begin(), bits.end());
    }
    EXPECT_EQ(decoded.bits.back(), next_bits);
    EXPECT_EQ(decoded.last_stop_ns, next.end_ns);
  }
}

// The simulator's capture of a run whose power goes in the middle of a write: the write is
// there up to the power loss, its clock still running one bit period before it.
TEST(I2cCapture, ThePowerLostMidWriteCutsTheWriteInTheCapture) {
  const std::string path = ::testing::TempDir() + "/cut-by-power.vcd";
  // 3.277208 s falls within the first data write of a frame of this input.
  const sim::ProcessResult run = sim_run({"--seconds", "3.4", "--input", "sine:1.65,1.5,1", "--power-cycle-at",
                                          "3.277208", "--i2c-vcd", path, "--i2c-vcd-from", "3.27", "--i2c-vcd-to",
                                          "3.3", "--serial", "/dev/null", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Dump d = parse(test_files::read(path));
  const uint64_t cut = 3'277'208'000;
  uint64_t last_before = 0, first_after = board::kNever;
  for (const Change& c : d.changes) {
    if (c.t < cut) last_before = std::max(last_before, c.t);
    if (c.t >= cut) first_after = std::min(first_after, c.t);
  }
  EXPECT_GE(last_before + 2500, cut) << "the write goes on until the power goes";
  EXPECT_EQ(first_after, board::kNever) << "nothing on the bus while the board is off, until 3.3 s";
}

TEST(I2cCapture, FileIsAPlainValueChangeDump) {
  const std::string text = capture({transaction(0, 400000, 0x3C, {0x00}, true, 1)}, 0, board::kNever, 100000);
  EXPECT_EQ(text.compare(0, 9, "$version "), 0);
  for (const char* line : {"$timescale 100 ns $end\n", "$var wire 1 ! scl $end\n", "$var wire 1 \" sda $end\n",
                           "$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n$end\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(text.size() - 6), "#1000\n") << "100 us in ticks of 100 ns";
}

}  // namespace
