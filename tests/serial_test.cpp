// Delivery rules of the USB serial port: dropped without a host, never lost while the host
// reads, one bounded stall when the host stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Arduino.h"
#include "board/board.h"
#include "platform/board_link.h"
#include "sim/simulation.h"

namespace {

constexpr uint64_t kSecond = board::kNsPerSecond;

// A board with a scripted host on its USB port, attached to the platform and with the serial
// port started, as the runner leaves it before setup().
class SerialPort : public ::testing::Test {
 protected:
  explicit SerialPort(board::ScriptedHost::State at_power_up = {true, true, true}) : host(at_power_up) {}
  void SetUp() override {
    hw.usb().connect_host(&host);
    platform::attach_board(&hw);
    hw.clock().set_stop_at(1000 * kSecond);
    Serial.begin(115200);
  }
  void TearDown() override { platform::attach_board(nullptr); }

  std::string received() const { return std::string(host.received().begin(), host.received().end()); }
  uint64_t now() { return hw.clock().now_ns(); }

  board::Board hw;
  board::ScriptedHost host;
};

class SerialWithoutHost : public SerialPort {
 protected:
  SerialWithoutHost() : SerialPort({false, false, false}) {}
};

TEST_F(SerialWithoutHost, WritesReturnZeroAtOnceAndNothingIsQueued) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Serial.print("原始ADC值: 537"), 0u);
  EXPECT_EQ(now(), 0u) << "dropping costs no time";
  EXPECT_FALSE(static_cast<bool>(Serial));
  // A host that arrives later sees only what is written after it opened the port.
  host.change_at(now() + 5 * board::kNsPerMs, {true, true, true});
  delay(10);
  EXPECT_EQ(Serial.print("hello"), 5u);
  delay(2);
  EXPECT_EQ(received(), "hello");
}

TEST_F(SerialPort, NothingIsLostWhileTheHostReads) {
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "原始ADC值: " + std::to_string(i) + "  计算最终电压: 1.6688V";
    ASSERT_EQ(Serial.println(line.c_str()), line.size() + 2);
    sent += line + "\r\n";
    if (i % 10 == 0) delay(1);
  }
  const std::string big(5000, 'x');  // far more than the transmit buffer in one write
  EXPECT_EQ(Serial.write(big.c_str(), big.size()), big.size());
  sent += big;
  delay(2);
  EXPECT_EQ(received(), sent);
  EXPECT_LT(now(), kSecond) << "a reading host never stalls the writer";
}

TEST_F(SerialPort, AHostThatStopsReadingCostsOneStallOfAboutOneSecond) {
  host.change_at(100 * board::kNsPerMs, {true, true, false});
  delay(100);
  const std::string line(100, 'a');
  size_t accepted = 0;
  const uint64_t before = now();
  accepted += Serial.print(line.c_str());
  accepted += Serial.print(line.c_str());
  EXPECT_EQ(now(), before) << "the buffer still has room";
  accepted += Serial.print(line.c_str());  // fills the 256-byte buffer, then waits
  const uint64_t stall = now() - before;
  EXPECT_GE(stall, kSecond - board::kNsPerMs);
  EXPECT_LE(stall, kSecond + 2 * board::kNsPerMs);
  EXPECT_EQ(accepted, 256u);

  // From now on writes give up at once, and stay cheap.
  const uint64_t after_stall = now();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Serial.print(line.c_str()), 0u);
  EXPECT_EQ(now(), after_stall);

  // Once the host reads again the port works as before.
  host.change_at(now() + 10 * board::kNsPerMs, {true, true, true});
  delay(20);
  EXPECT_EQ(Serial.print("back"), 4u);
  delay(2);
  EXPECT_EQ(received(), std::string(256, 'a') + "back");
}

TEST_F(SerialPort, AHostThatResumesReadingGetsTheQueuedBytesAtTheNextMillisecondTick) {
  // USB is serviced every 1000 us from the moment the port started (time 0 here), so the
  // ticks fall on whole milliseconds. Between them nothing moves unless the serial port is used.
  std::vector<uint64_t> arrivals;
  host.set_sink([&](const uint8_t*, size_t) { arrivals.push_back(now()); });
  const uint64_t us = board::kNsPerUs;
  host.change_at(10000 * us, {true, true, false});
  host.change_at(20500 * us, {true, true, true});  // half a millisecond before a tick
  host.change_at(30000 * us, {true, true, false});
  host.change_at(36500 * us, {true, true, true});
  delay(10);
  ASSERT_EQ(Serial.print("queued"), 6u);  // buffered: the host is not reading
  delay(15);
  ASSERT_EQ(arrivals, std::vector<uint64_t>{21000 * us}) << "taken at the first tick after reading resumed";
  EXPECT_EQ(received(), "queued");
  delay(5);
  ASSERT_EQ(Serial.print("again"), 5u);
  delay(10);
  EXPECT_EQ(arrivals, (std::vector<uint64_t>{21000 * us, 37000 * us}));
  EXPECT_EQ(received(), "queuedagain");
}

TEST_F(SerialPort, AWriteBlockedOnAFullBufferEndsWhenTheHostCloses) {
  host.change_at(0, {true, true, false});
  host.change_at(200 * board::kNsPerMs, {true, false, false});
  const std::string big(1000, 'b');
  const size_t accepted = Serial.write(big.c_str(), big.size());
  EXPECT_EQ(accepted, 256u);
  EXPECT_GE(now(), 200 * board::kNsPerMs);
  EXPECT_LT(now(), 202 * board::kNsPerMs) << "gave up when the port closed, not after a second";
  EXPECT_EQ(Serial.print("x"), 0u);
  // What was buffered for the closed session is dropped, not delivered to the next one.
  host.change_at(now() + board::kNsPerMs, {true, true, true});
  delay(5);
  EXPECT_EQ(Serial.print("new"), 3u);
  delay(2);
  EXPECT_EQ(received(), "new");
}

// A scripted host that counts the device's questions; it may say that asking changes
// something, so that the service interrupt runs every round (the plain way).
// It may also take no more than a few bytes of each offer, leaving the rest in the buffer.
class CountingHost : public board::ScriptedHost {
 public:
  CountingHost(State at_power_up, bool quiet, size_t takes_at_most)
      : ScriptedHost(at_power_up), quiet_(quiet), takes_at_most_(takes_at_most) {}
  bool attached(uint64_t now_ns) override {
    ++questions;
    return ScriptedHost::attached(now_ns);
  }
  size_t receive(const uint8_t* data, size_t length, uint64_t now_ns) override {
    return ScriptedHost::receive(data, std::min(length, takes_at_most_), now_ns);
  }
  bool queries_change_nothing() const override { return quiet_; }
  int questions = 0;

 private:
  bool quiet_;
  size_t takes_at_most_;
};

// What the serial port and the host saw over a script of writes, pauses and host changes.
struct Session {
  std::vector<std::pair<uint64_t, std::string>> arrivals;  // when and what the host took
  std::vector<size_t> accepted;                            // each write's result
  uint64_t delivered = 0, discarded = 0, end_ns = 0;
  int questions = 0;
};

// With `takes_at_most` the host takes only so much of each offer, and the script writes
// texts of up to 300 bytes too (more than the buffer holds).
Session run_session(bool quiet, size_t takes_at_most = SIZE_MAX) {
  board::Board hw;
  CountingHost host({true, true, true}, quiet, takes_at_most);
  const uint64_t ms = board::kNsPerMs;
  host.change_at(7 * ms, {true, true, false});       // stops reading: bytes wait in the buffer
  host.change_at(12 * ms + 500000, {true, true, true});  // between two writes, before a tick
  host.change_at(16 * ms, {true, true, false});
  host.change_at(20 * ms, {true, false, false});     // closes: what is buffered is dropped
  host.change_at(26 * ms + 500000, {true, true, true});
  host.change_at(40 * ms, {false, false, false});    // unplugged
  host.change_at(45 * ms, {true, true, true});
  Session s;
  host.set_sink([&](const uint8_t* data, size_t length) {
    s.arrivals.emplace_back(hw.clock().now_ns(), std::string(data, data + length));
  });
  hw.usb().connect_host(&host);
  platform::attach_board(&hw);
  hw.clock().set_stop_at(1000 * kSecond);
  Serial.begin(115200);
  for (int i = 0; i < 60; ++i) {
    s.accepted.push_back(Serial.print(i));
    if (takes_at_most != SIZE_MAX) s.accepted.push_back(Serial.print(std::string(static_cast<size_t>(i * i % 301), 'a' + i % 26).c_str()));
    if (i % 7 == 3) s.accepted.push_back(static_cast<size_t>(Serial.availableForWrite()));
    if (i % 5 == 0) s.accepted.push_back(Serial ? 1 : 0);
    delayMicroseconds(static_cast<unsigned int>(300 + 700 * (i % 3)));  // between the ticks
  }
  s.delivered = hw.usb().bytes_delivered();
  s.discarded = hw.usb().bytes_discarded();
  s.end_ns = hw.clock().now_ns();
  s.questions = host.questions;
  platform::attach_board(nullptr);
  return s;
}

TEST(SerialInterrupt, RoundsLeftOutWithAnEmptyBufferChangeNothingTheHostOrTheFirmwareSees) {
  const Session plain = run_session(false);
  const Session quick = run_session(true);
  EXPECT_EQ(quick.arrivals, plain.arrivals);
  EXPECT_EQ(quick.accepted, plain.accepted);
  EXPECT_EQ(quick.delivered, plain.delivered);
  EXPECT_EQ(quick.discarded, plain.discarded);
  EXPECT_EQ(quick.end_ns, plain.end_ns);
  EXPECT_GT(plain.discarded, 0u) << "the script drops a buffer";
  EXPECT_GT(plain.arrivals.size(), 20u);
  // The rounds were left out indeed: the host was asked less often.
  EXPECT_LT(quick.questions, plain.questions);
}

TEST(SerialInterrupt, AHostThatTakesPartOfEachOfferSeesTheSameWhetherRoundsAreLeftOutOrNot) {
  for (const size_t takes_at_most : {size_t{1}, size_t{5}, size_t{64}}) {
    SCOPED_TRACE(::testing::Message() << "takes at most " << takes_at_most);
    const Session plain = run_session(false, takes_at_most);
    const Session quick = run_session(true, takes_at_most);
    EXPECT_EQ(quick.arrivals, plain.arrivals);
    EXPECT_EQ(quick.accepted, plain.accepted);
    EXPECT_EQ(quick.delivered, plain.delivered);
    EXPECT_EQ(quick.discarded, plain.discarded);
    EXPECT_EQ(quick.end_ns, plain.end_ns);
    EXPECT_GT(plain.discarded, 0u);
    EXPECT_GT(plain.arrivals.size(), 20u);
  }
}

// The device asks whether the host is ready in one question; every host's answer is its
// two answers to attached and port open, in each of its states.
TEST(UsbHostReady, IsAttachedAndPortOpenInEveryStateOfEachHost) {
  for (const bool attached : {false, true})
    for (const bool port_open : {false, true})
      for (const bool reading : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "attached " << attached << ", port open " << port_open << ", reading "
                                          << reading);
        board::ScriptedHost scripted({attached, port_open, reading});
        board::UsbHost& a = scripted;
        EXPECT_EQ(a.ready(0), a.attached(0) && a.port_open(0));
        sim::ControlledHost controlled(sim::HostState{attached, port_open, reading});
        board::UsbHost& b = controlled;
        EXPECT_EQ(b.ready(0), b.attached(0) && b.port_open(0));
        EXPECT_EQ(b.ready(0), attached && port_open);
      }
}

// The device's question and offer in one call answer as the two calls do, for each host in
// each state: the readiness, the count taken and the bytes its reader gets.
TEST(UsbHostOffer, AnswersAsReadyAndThenReceiveInEveryStateOfEachHost) {
  const std::string line = "原始ADC值: 537\r\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  struct Answer {
    bool ready;
    size_t taken;
    std::string got;
    bool operator==(const Answer& o) const { return ready == o.ready && taken == o.taken && got == o.got; }
  };
  // One host in a state, asked the two questions one after the other or in one call.
  const auto ask = [&](board::UsbHost& host, const std::string& got, bool in_one) {
    Answer a{false, 0, ""};
    if (in_one) {
      a.taken = host.offer(bytes, line.size(), 0, a.ready);
    } else {
      a.ready = host.ready(0);
      a.taken = a.ready ? host.receive(bytes, line.size(), 0) : 0;
    }
    a.got = got;
    return a;
  };
  for (const bool attached : {false, true})
    for (const bool port_open : {false, true})
      for (const bool reading : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "attached " << attached << ", port open " << port_open << ", reading "
                                          << reading);
        std::vector<Answer> scripted, controlled;
        for (const bool in_one : {false, true}) {
          board::ScriptedHost s({attached, port_open, reading});
          std::string s_got;
          s.set_sink([&](const uint8_t* d, size_t n) { s_got.append(reinterpret_cast<const char*>(d), n); });
          scripted.push_back(ask(s, "", in_one));
          scripted.back().got = s_got;
          sim::ControlledHost c(sim::HostState{attached, port_open, reading});
          std::string c_got;
          c.set_sink([&](const uint8_t* d, size_t n) { c_got.append(reinterpret_cast<const char*>(d), n); });
          controlled.push_back(ask(c, "", in_one));
          controlled.back().got = c_got;
        }
        EXPECT_EQ(scripted[1], scripted[0]);
        EXPECT_EQ(controlled[1], controlled[0]);
        EXPECT_EQ(controlled[0], scripted[0]) << "the two hosts agree";
        const bool takes = attached && port_open && reading;
        EXPECT_EQ(controlled[1].taken, takes ? line.size() : 0u);
        EXPECT_EQ(controlled[1].got, takes ? line : "");
      }
}

// A sink given as a function and its context gets the bytes as one given as a callable does,
// and a host given none still takes them.
TEST(UsbHostOffer, TheControlledHostsSinkTakesAFunctionOrACallableOrNothing) {
  const uint8_t bytes[] = {'1', '.', '6', 'V', '\r', '\n'};
  std::string by_function, by_callable;
  sim::ControlledHost host(sim::HostState{true, true, true});
  host.set_sink([](void* out, const uint8_t* d, size_t n) { static_cast<std::string*>(out)->append(d, d + n); },
                &by_function);
  bool ready = false;
  EXPECT_EQ(host.offer(bytes, sizeof(bytes), 0, ready), sizeof(bytes));
  host.set_sink([&](const uint8_t* d, size_t n) { by_callable.append(d, d + n); });
  EXPECT_EQ(host.offer(bytes, sizeof(bytes), 0, ready), sizeof(bytes));
  EXPECT_EQ(by_function, "1.6V\r\n");
  EXPECT_EQ(by_callable, by_function) << "and the function given before no longer gets them";
  host.set_sink(std::function<void(const uint8_t*, size_t)>());
  EXPECT_EQ(host.offer(bytes, sizeof(bytes), 0, ready), sizeof(bytes));
  EXPECT_TRUE(ready);
  EXPECT_EQ(by_callable, by_function);
}

}  // namespace
