// The bus as time passes: a transfer's bytes reach the device, and so the panel's picture,
// at the instants the bus carries them, whatever is due on the way; a write that something
// cuts on the way is reported up to the cut. The instants are worked out here from the wire's
// own timing at 400 kHz (2500 ns a period): byte k of a write (0: the address byte) has been
// carried once its eight bits are, when its acknowledge bit begins, 2500 * (9 + 9k) ns after
// START; STOP is over 2500 * (2 + 9 * bytes on the wire) ns after START.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/i2c.h"
#include "board/ssd1306_panel.h"
#include "platform/runner.h"
#include "sim/simulation.h"

namespace {

constexpr uint64_t kPeriod = 2500;          // ns at 400 kHz
constexpr uint64_t kWrite = 299 * kPeriod;  // a write of 32 data bytes: 33 on the wire, 747,500 ns
constexpr uint64_t carried(size_t k) { return kPeriod * (9 + 9 * k); }

// Acknowledges everything; logs START (-1), each byte and STOP (-2) as they reach it.
struct Listener : board::I2cDevice {
  bool begin_write() override {
    log.push_back(-1);
    return true;
  }
  bool write_byte(uint8_t byte) override {
    log.push_back(byte);
    return true;
  }
  void end() override { log.push_back(-2); }
  std::vector<int> log;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 29 + 3);
  return bytes;
}

// What the device has heard of two writes of the control byte 0x40 and 31 data bytes each,
// one right after the other, once `bytes` bytes of the second (0: not even its START) have
// arrived: the first write whole, then the second's START and its first bytes.
std::vector<int> heard(const std::vector<uint8_t>& data, size_t write, bool started, size_t bytes) {
  std::vector<int> log;
  for (size_t w = 0; w <= write; ++w) {
    const bool whole = w < write;
    if (!whole && !started) break;
    log.push_back(-1);
    const size_t n = whole ? 32 : bytes;
    for (size_t i = 0; i < n; ++i) log.push_back(i == 0 ? 0x40 : data[w * 31 + i - 1]);
    if (whole) log.push_back(-2);
  }
  return log;
}

// Something due on the clock at an instant within a write sees the bytes carried by then and
// not one more, however the write was handed to the bus: as one write, or as chunks behind a
// common first byte (a frame's way, which goes as one operation only while nothing is due).
// At the instant the write ends it has every byte but not yet STOP.
TEST(BusTiming, WhatIsDueMidWriteSeesExactlyTheBytesCarriedByItsInstant) {
  struct Probe {
    uint64_t at_ns;  // from the write's START
    bool started;    // START and the address have arrived
    size_t bytes;    // data bytes that have arrived
  };
  const Probe probes[] = {
      {1, false, 0},
      {carried(0) - 1, false, 0},
      {carried(0), true, 0},        // the address byte is answered: START seen
      {carried(1) - 1, true, 0},
      {carried(1), true, 1},        // the control byte
      {carried(15), true, 15},      // the control byte and 14 display bytes
      {carried(16) - 1, true, 15},
      {carried(32), true, 32},      // the last byte, answered in the period before STOP's
      {kWrite, true, 32},           // over now, but STOP is sent after what is due now
  };
  const std::vector<uint8_t> data = pattern(62);
  for (const char* route : {"write", "chunks"})
    for (size_t write : {0u, 1u})
      for (const Probe& probe : probes) {
        const std::string c = std::string(route) + ", write " + std::to_string(write) + ", at +" +
                              std::to_string(probe.at_ns) + " ns";
        // Chunks send both writes; a single write only the second one's bytes after a first.
        board::Board hw;
        Listener device;
        hw.i2c().attach(0x3C, &device);
        hw.i2c().set_clock(400000);
        std::vector<int> seen_then;
        bool ran = false;
        hw.clock().schedule(write * kWrite + probe.at_ns, [&] {
          seen_then = device.log;
          ran = true;
        });
        if (std::string(route) == "chunks") {
          hw.i2c().write_chunks(0x3C, 0x40, data.data(), data.size(), 31);
        } else {
          for (size_t w = 0; w < 2; ++w) {
            std::vector<uint8_t> bytes{0x40};
            bytes.insert(bytes.end(), data.begin() + static_cast<long>(31 * w),
                         data.begin() + static_cast<long>(31 * w + 31));
            ASSERT_EQ(hw.i2c().write(0x3C, bytes.data(), bytes.size()), board::I2cResult::ok) << c;
          }
        }
        ASSERT_TRUE(ran) << c;
        EXPECT_EQ(seen_then, heard(data, write, probe.started, probe.bytes)) << c;
        EXPECT_EQ(device.log, heard(data, 2, false, 0)) << c << ": everything arrives in the end";
        EXPECT_EQ(hw.clock().now_ns(), 2 * kWrite) << c;
      }
}

// A frame through the panel, with a picture taken while it is on the wire: the RAM holds the
// new frame's bytes that were carried by then and the old frame's everywhere else, and the
// frame is not complete until the last write's STOP.
TEST(BusTiming, APictureTakenMidFrameShowsTheBytesCarriedByThen) {
  board::Clock clock;
  clock.set_stop_at(board::kNsPerSecond);
  board::I2cController bus(clock);
  board::Ssd1306Panel panel;
  bus.attach(0x3C, &panel);
  bus.set_clock(400000);
  const uint8_t setup[] = {0x00, 0x8D, 0x14, 0xAF, 0x20, 0x00, 0xA1, 0xC8, 0x21, 0, 127, 0x22, 0, 7};
  bus.write(0x3C, setup, sizeof(setup));
  const std::vector<uint8_t> old_frame = pattern(1024);
  std::vector<uint8_t> new_frame(1024);
  for (size_t i = 0; i < new_frame.size(); ++i) new_frame[i] = static_cast<uint8_t>(~old_frame[i]);
  bus.write_chunks(0x3C, 0x40, old_frame.data(), old_frame.size(), 31);
  ASSERT_EQ(panel.frames_completed(), 1u);

  // The new frame's writes start now; write j carries frame bytes 31j..31j+30 as its bytes 2..32.
  const uint64_t t0 = clock.now_ns();
  struct Probe {
    uint64_t at_ns;
    size_t carried;  // frame bytes in RAM by then
  };
  const Probe probes[] = {{carried(2) - 1, 0},
                          {carried(2), 1},
                          {4 * kWrite + carried(15), 4 * 31 + 14},
                          {4 * kWrite + kWrite - 1, 5 * 31},
                          {32 * kWrite + carried(32), 33 * 31},
                          {33 * kWrite + carried(2), 1024}};
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint64_t> frames_then;
  for (const Probe& p : probes)
    clock.schedule(t0 + p.at_ns, [&] {
      uint8_t out[board::Ssd1306Panel::kRamBytes];
      panel.visible_image(out);
      pictures.emplace_back(out, out + sizeof(out));
      frames_then.push_back(panel.frames_completed());
    });
  bus.write_chunks(0x3C, 0x40, new_frame.data(), new_frame.size(), 31);
  ASSERT_EQ(pictures.size(), std::size(probes));
  for (size_t i = 0; i < pictures.size(); ++i) {
    std::vector<uint8_t> want(new_frame.begin(), new_frame.begin() + static_cast<long>(probes[i].carried));
    want.insert(want.end(), old_frame.begin() + static_cast<long>(probes[i].carried), old_frame.end());
    EXPECT_EQ(pictures[i], want) << "probe " << i;
    EXPECT_EQ(frames_then[i], 1u) << "probe " << i << ": the frame is complete only at its last STOP";
  }
  EXPECT_EQ(panel.frames_completed(), 2u);
  EXPECT_EQ(std::memcmp(panel.gddram(), new_frame.data(), 1024), 0);
  EXPECT_EQ(clock.now_ns(), t0 + 33 * kWrite + kPeriod * (2 + 9 * 3));
}

// The whole device: a run that ends at 3.277208 s (--seconds 3.277208 --input sine:1.65,1.5,1)
// ends within the first data write of a frame, of whose 31 display bytes 14 had been carried.
// Its picture is the frame before with the new frame's first 14 bytes in place.
TEST(BusTiming, ARunEndingMidWriteShowsOnlyTheBytesCarriedByItsEnd) {
  const auto picture_at = [](uint64_t stop_ns) {
    sim::Wiring wiring;
    wiring.input = "sine:1.65,1.5,1";
    sim::Simulation simulation(wiring);
    platform::RunLimits limits;
    limits.stop_at_ns = stop_ns;
    simulation.run(limits);
    return simulation.screen();
  };
  const sim::PanelImage before = picture_at(3'276'600'000), mid = picture_at(3'277'208'000),
                        after = picture_at(3'310'000'000);
  sim::PanelImage want = before;
  std::memcpy(want.bytes, after.bytes, 14);
  // (The readout's "V: 0." stays; the digits after it, from byte 30 on, change.)
  EXPECT_NE(std::memcmp(before.bytes + 14, after.bytes + 14, 17), 0) << "the write's bytes not carried differ";
  EXPECT_TRUE(mid == want);
}

// A write that nothing due interrupts before its last byte is carried goes to the device at
// once; the bus then works out no instant of its own byte by byte. It must give what the byte by
// byte way gives (taken whenever someone observes the bus): the same bytes, the same refusals
// and results, the same counts and time, and what is due at the write's very end or after it
// sees the same; a Stop at its end instant leaves the same behind.
TEST(BusTiming, AWriteNothingInterruptsGivesWhatTheByteByByteWayGives) {
  // Refuses its address, or the byte at `refuse` (0: none) of each transaction.
  struct Refusing : board::I2cDevice {
    bool answers = true;
    size_t refuse = 0, at = 0;
    std::vector<int> log;
    bool begin_write() override {
      log.push_back(-1);
      at = 0;
      return answers;
    }
    bool write_byte(uint8_t byte) override {
      log.push_back(byte);
      return ++at != refuse;
    }
    void end() override { log.push_back(-2); }
  };
  struct Outcome {
    std::vector<int> log, seen_at_end, seen_after;
    std::vector<int> results;
    uint64_t transactions = 0, bytes_on_wire = 0, now_ns = 0;
    bool stopped = false;
    bool operator==(const Outcome& o) const {
      return log == o.log && seen_at_end == o.seen_at_end && seen_after == o.seen_after && results == o.results &&
             transactions == o.transactions && bytes_on_wire == o.bytes_on_wire && now_ns == o.now_ns &&
             stopped == o.stopped;
    }
  };
  const struct {
    const char* what;
    bool answers;
    size_t refuse;  // 0: none
    size_t length;  // of the write (a first byte is sent before them by write_chunks)
    int due;        // something due: 0 none, 1 at the last write's end, 2 after it, 3 a Stop at its end
  } cases[] = {
      {"all taken", true, 0, 6, 0},          {"all taken, due at the end", true, 0, 6, 1},
      {"all taken, due after", true, 0, 6, 2}, {"a byte refused", true, 3, 6, 1},
      {"the last byte refused", true, 7, 6, 2}, {"the first byte refused", true, 1, 6, 0},
      {"the address refused", false, 0, 6, 1}, {"no data bytes", true, 0, 0, 1},
      {"a Stop at the end", true, 0, 6, 3},     {"a byte refused, a Stop at the end", true, 2, 6, 3},
  };
  const std::vector<uint8_t> data = pattern(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = [&](bool observed) {
      Outcome out;
      board::Board hw;
      Refusing device;
      device.answers = c.answers;
      device.refuse = c.refuse;
      hw.i2c().attach(0x3C, &device);
      hw.i2c().set_clock(400000);
      if (observed) hw.i2c().set_observer([](const board::I2cTransaction&) {});
      // Two writes: one through write(), one behind a first byte; the second's end is where
      // the probe goes (its bytes: the first byte and `length`, refused where the device says).
      const size_t first_wire = 1 + (c.answers ? (c.refuse && c.refuse <= c.length ? c.refuse : c.length) : 0);
      const uint64_t first_end = board::I2cController::transaction_ns(400000, first_wire);
      // (With no data bytes, a second write() of none.)
      const size_t second_bytes = c.length ? c.length + 1 : 0;
      const size_t second_wire =
          1 + (c.answers ? (c.refuse && c.refuse <= second_bytes ? c.refuse : second_bytes) : 0);
      const uint64_t end = first_end + board::I2cController::transaction_ns(400000, second_wire);
      if (c.due == 1 || c.due == 3)
        hw.clock().schedule(end, [&] {
          out.seen_at_end = device.log;
          if (c.due == 3) hw.power_off();
        });
      if (c.due == 2) hw.clock().schedule(end + 1, [&] { out.seen_after = device.log; });
      try {
        out.results.push_back(static_cast<int>(hw.i2c().write(0x3C, data.data(), c.length)));
        if (c.length)
          hw.i2c().write_chunks(0x3C, 0x40, data.data(), c.length, c.length);
        else
          out.results.push_back(static_cast<int>(hw.i2c().write(0x3C, data.data(), 0)));
        if (c.due == 2) hw.clock().advance_to(end + 1);
      } catch (const board::Stop&) {
        out.stopped = true;
      }
      out.log = device.log;
      out.transactions = hw.i2c().transactions();
      out.bytes_on_wire = hw.i2c().bytes_on_wire();
      out.now_ns = hw.clock().now_ns();
      return out;
    };
    const Outcome at_once = run(false), byte_by_byte = run(true);
    EXPECT_TRUE(at_once == byte_by_byte);
    EXPECT_EQ(at_once.log, byte_by_byte.log);
    EXPECT_EQ(at_once.seen_at_end, byte_by_byte.seen_at_end);
    EXPECT_EQ(at_once.results, byte_by_byte.results);
    EXPECT_EQ(at_once.bytes_on_wire, byte_by_byte.bytes_on_wire);
    EXPECT_EQ(at_once.now_ns, byte_by_byte.now_ns);
    EXPECT_EQ(at_once.stopped, c.due == 3);
    if (c.due == 1 || c.due == 3) {
      EXPECT_FALSE(at_once.seen_at_end.empty()) << "the probe ran";
    }
  }
}

// A power loss in the middle of a write: the device has the bytes carried by then, sees no
// STOP, and the observer is told of the write up to the cut: the bytes whose first bit had
// begun (byte k begins 2500 * (1 + 9k) ns after START) and those acknowledged, as they went
// out, though the RAM they were sent from is gone with the power (here: overwritten).
TEST(BusTiming, AWriteCutByAPowerLossIsReportedUpToTheCut) {
  board::Board hw;
  Listener device;
  hw.i2c().attach(0x3C, &device);
  hw.i2c().set_clock(400000);
  std::vector<board::I2cTransaction> seen;
  hw.i2c().set_observer([&](const board::I2cTransaction& t) { seen.push_back(t); });
  const uint64_t cut = carried(15) + 3000;  // byte 16 has begun, byte 17 not yet
  const std::vector<uint8_t> data = pattern(31);
  std::vector<uint8_t> bytes{0x40};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::vector<uint8_t> ram = bytes;  // what the write is sent from
  hw.clock().schedule(cut, [&] {
    std::fill(ram.begin(), ram.end(), 0xEE);
    hw.power_off();
  });
  EXPECT_THROW(hw.i2c().write(0x3C, ram.data(), ram.size()), board::Stop);
  EXPECT_EQ(device.log, heard(data, 0, true, 15)) << "the bytes carried by the cut, no STOP";
  ASSERT_EQ(seen.size(), 1u);
  const board::I2cTransaction& t = seen[0];
  EXPECT_TRUE(t.cut);
  EXPECT_EQ(t.start_ns, 0u);
  EXPECT_EQ(t.end_ns, cut);
  EXPECT_TRUE(t.address_acked);
  EXPECT_EQ(t.bytes_acked, 15u);
  EXPECT_EQ(t.bytes, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
}

}  // namespace
