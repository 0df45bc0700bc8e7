// The simulated board: virtual clock and events, ADC conversion, I2C bus time and chunked
// transfers, and the Wire library's pin rules that end in a fatal halt and its chunked transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "Arduino.h"
#include "Wire.h"
#include "board/board.h"
#include "platform/board_link.h"

namespace {

TEST(Clock, RunsDueEventsInTimeOrderAtTheirOwnInstant) {
  board::Clock clock;
  std::vector<std::pair<char, uint64_t>> seen;
  clock.schedule(300, [&] { seen.push_back({'c', clock.now_ns()}); });
  clock.schedule(100, [&] { seen.push_back({'a', clock.now_ns()}); });
  clock.schedule(100, [&] { seen.push_back({'b', clock.now_ns()}); });
  clock.schedule(900, [&] { seen.push_back({'z', clock.now_ns()}); });
  clock.advance_to(500);
  const std::vector<std::pair<char, uint64_t>> expected = {{'a', 100}, {'b', 100}, {'c', 300}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(clock.now_ns(), 500u);
  clock.advance_to(200);
  EXPECT_EQ(clock.now_ns(), 500u) << "time never runs backwards";
}

TEST(Clock, ThrowsStopWhenTheStopTimeIsReachedAndStaysStopped) {
  board::Clock clock;
  int ticks = 0;
  clock.schedule(1000, [&] { ++ticks; });
  clock.schedule(5000, [&] { ++ticks; });
  clock.set_stop_at(2000);
  clock.advance_to(1500);
  EXPECT_THROW(clock.advance(10000), board::Stop);
  EXPECT_EQ(clock.now_ns(), 2000u) << "time ends exactly at the stop";
  EXPECT_EQ(ticks, 1) << "events after the stop never run";
  EXPECT_THROW(clock.advance(0), board::Stop);
}

// Periodic work runs where a one-off event that each run schedules for the next would run:
// among events due at the same instant, after those scheduled before its previous run and
// before those scheduled after it. Two clocks, one with each, must see the same order.
TEST(Clock, PeriodicWorkKeepsThePlaceOfAnEventEachRunSchedulesAnew) {
  struct Trace {
    board::Clock clock;
    std::vector<std::pair<char, uint64_t>> seen;
    void mark(char c) { seen.push_back({c, clock.now_ns()}); }
  };
  Trace chained, periodic;
  // The chained form: each run schedules the next, 1000 ns on.
  std::function<void()> tick = [&] {
    chained.mark('t');
    chained.clock.schedule(chained.clock.now_ns() + 1000, tick);
  };
  chained.clock.schedule(1000, tick);
  const int handle = periodic.clock.add_periodic(
      1000, 1000, [](void* trace) { static_cast<Trace*>(trace)->mark('t'); }, &periodic);
  for (Trace* t : {&chained, &periodic}) {
    // Due together with a run: scheduled before the run that schedules it (a), after it (b),
    // and by an event that runs before it at the instant of a run (c schedules d).
    t->clock.schedule(3000, [t] { t->mark('a'); });
    t->clock.advance_to(2500);
    t->clock.schedule(3000, [t] { t->mark('b'); });
    t->clock.schedule(4000, [t] { t->mark('c'); t->clock.schedule(5000, [t] { t->mark('d'); }); });
    t->clock.advance_to(6000);
  }
  EXPECT_EQ(periodic.seen, chained.seen);
  const std::vector<std::pair<char, uint64_t>> expected = {{'t', 1000}, {'t', 2000}, {'a', 3000}, {'t', 3000},
                                                           {'b', 3000}, {'c', 4000}, {'t', 4000}, {'d', 5000},
                                                           {'t', 5000}, {'t', 6000}};
  EXPECT_EQ(periodic.seen, expected);

  // Cancelled work runs no more; its handle is given to the next periodic work.
  periodic.clock.cancel_periodic(handle);
  periodic.clock.advance_to(9000);
  EXPECT_EQ(periodic.seen.size(), expected.size());
  EXPECT_EQ(periodic.clock.add_periodic(9500, 100, [](void*) {}, nullptr), handle);
}

// Work that parks itself while it has nothing to do runs, once woken, exactly where work that
// ran every round would next do something: before the events it would come before and after
// the others, whether woken from outside the clock or by an event at the instant of a run.
TEST(Clock, ParkedPeriodicWorkWokenRunsWhereWorkRunEveryRoundWould) {
  struct Trace {
    board::Clock clock;
    bool parks = false;
    bool busy = false;
    int handle = -1;
    int rounds = 0;  // the work's runs that were made
    std::vector<std::pair<char, uint64_t>> seen;
    void mark(char c) { seen.push_back({c, clock.now_ns()}); }
    void give_work(char c) {
      mark(c);
      busy = true;
      if (parks) clock.wake_periodic(handle);
    }
    static void work(void* context) {
      Trace& t = *static_cast<Trace*>(context);
      ++t.rounds;
      if (t.busy) {
        t.mark('t');
        t.busy = false;
      } else if (t.parks) {
        t.clock.park_periodic(t.handle);
      }
    }
  };
  Trace plain, parked;
  parked.parks = true;
  for (Trace* t : {&plain, &parked}) {
    t->handle = t->clock.add_periodic(1000, 1000, &Trace::work, t);
    // Scheduled before the run of 4000 is placed (at 3000): comes before it.
    t->clock.schedule(4000, [t] { t->give_work('a'); });
    t->clock.advance_to(2500);
    t->give_work('o');  // from outside the clock, between runs
    t->clock.advance_to(7500);
    // Scheduled after the run of 8000 was placed: comes after it, so the work waits for 9000.
    t->clock.schedule(8000, [t] { t->give_work('b'); });
    // Scheduled long before the run of 12000 is placed (at 11000): comes before it.
    t->clock.schedule(12000, [t] { t->give_work('c'); });
    t->clock.advance_to(11999);
    t->clock.advance_to(12000);  // the run of 12000 and the event due at the target
    t->clock.advance_to(20000);
    t->give_work('p');
    t->clock.advance_to(20999);
    t->clock.advance(1);
  }
  EXPECT_EQ(parked.seen, plain.seen);
  const std::vector<std::pair<char, uint64_t>> expected = {
      {'o', 2500}, {'t', 3000}, {'a', 4000}, {'t', 4000}, {'b', 8000}, {'t', 9000},
      {'c', 12000}, {'t', 12000}, {'p', 20000}, {'t', 21000}};
  EXPECT_EQ(plain.seen, expected);
  EXPECT_EQ(plain.rounds, 21);
  EXPECT_LT(parked.rounds, 12) << "the rounds with nothing to do were left out";
}

// The clock's rules at their plainest, to hold the board's clock against: every event in one
// list, the earliest (by time, then order of scheduling) run first at its own instant; time
// moved to each target, the pacer told, and Stop thrown once the stop time is reached.
class PlainClock {
 public:
  uint64_t now_ns() const { return now_; }
  void schedule(uint64_t at_ns, std::function<void()> event) {
    events_.push_back({std::max(at_ns, now_), seq_++, std::move(event)});
  }
  void set_stop_at(uint64_t at_ns) { stop_at_ = at_ns; }
  void set_pacer(std::function<void(uint64_t)> pacer) { pacer_ = std::move(pacer); }
  void advance(uint64_t ns) { advance_to(now_ + ns); }
  void advance_to(uint64_t at_ns) {
    if (stopped_) throw board::Stop{};
    const uint64_t target = std::min(std::max(at_ns, now_), stop_at_);
    for (;;) {
      const auto first = std::min_element(events_.begin(), events_.end(), [](const Pending& a, const Pending& b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
      });
      if (first == events_.end() || first->at > target) break;
      Pending due = std::move(*first);
      events_.erase(first);
      now_ = due.at;
      due.event();
    }
    now_ = target;
    if (pacer_) pacer_(now_);
    if (now_ >= stop_at_) {
      stopped_ = true;
      throw board::Stop{};
    }
  }

 private:
  struct Pending {
    uint64_t at;
    uint64_t seq;
    std::function<void()> event;
  };
  std::vector<Pending> events_;
  uint64_t now_ = 0, seq_ = 0, stop_at_ = board::kNever;
  bool stopped_ = false;
  std::function<void(uint64_t)> pacer_;
};

// Two jobs that do something only now and then (interval 1000 ns and 1500 ns, so that they are
// due together every 3000 ns), driven by a random script of events, work handed to them and
// moves of time. Forms: one-off events that each round schedules anew (on the plain clock,
// and on the board's), periodic work run every round, and periodic work that parks itself
// while idle. Everything seen, with its instant and order, and every move the pacer is told of
// must be what the plain clock gives. Events and work take places in the order, hand work to
// a job, and now and then end the run with a Stop, as a power loss does (the script goes on).
enum class JobForm { chained, every_round, parking };

template <class ClockType>
struct JobWorld {
  static constexpr bool kBoardClock = std::is_same_v<ClockType, board::Clock>;
  struct Job {
    JobWorld* world;
    char name;
    uint64_t interval;
    int handle = -1;
    int busy = 0;
    int rounds = 0;
  };

  JobWorld(JobForm f, uint32_t seed) : form(f), rng(seed) {
    clock.set_pacer([this](uint64_t now) { seen.push_back({'~', now}); });
    for (Job& job : jobs) {
      const uint64_t first = job.interval;
      if constexpr (kBoardClock) {
        if (form != JobForm::chained) {
          job.handle = clock.add_periodic(first, job.interval, &JobWorld::periodic_run, &job);
          continue;
        }
      }
      clock.schedule(first, [this, &job] { chained_run(job); });
    }
  }

  void mark(char c) { seen.push_back({c, clock.now_ns()}); }
  // What a job does in a round.
  void job_round(Job& job) {
    ++job.rounds;
    if (job.busy == 0) return;
    --job.busy;
    mark(job.name);
    const int pick = static_cast<int>(rng() % 5);
    if (pick == 1) event_at(clock.now_ns() + job.interval);  // on its own next round
    if (pick == 2) event_at(clock.now_ns() + 500 * (1 + rng() % 6));
    if (pick == 3) give_work(jobs[&job == &jobs[0] ? 1 : 0], 1);  // maybe due at this instant
  }
  void chained_run(Job& job) {
    job_round(job);
    clock.schedule(clock.now_ns() + job.interval, [this, &job] { chained_run(job); });
  }
  static void periodic_run(void* context) {
    Job& job = *static_cast<Job*>(context);
    JobWorld& w = *job.world;
    w.job_round(job);
    if constexpr (kBoardClock)
      if (w.form == JobForm::parking && job.busy == 0) w.clock.park_periodic(job.handle);
  }
  void give_work(Job& job, int amount) {
    job.busy += amount;
    if constexpr (kBoardClock)
      if (form == JobForm::parking) clock.wake_periodic(job.handle);
  }
  // An event that marks itself and may hand out work, schedule a further event (at once: the
  // same instant, after whatever is due there already; or on a round's instant) or end the run.
  void event_at(uint64_t at_ns) {
    const char name = static_cast<char>('a' + events++ % 26);
    clock.schedule(at_ns, [this, name] {
      mark(name);
      const int pick = static_cast<int>(rng() % 16);
      if (pick == 0) give_work(jobs[0], 1);
      if (pick == 1) give_work(jobs[1], 2);
      if (pick == 2) event_at(clock.now_ns());
      if (pick == 3) event_at((clock.now_ns() / 1500 + 1) * 1500);
      if (pick == 4) {
        give_work(jobs[0], 1);
        throw board::Stop{};
      }
    });
  }

  JobForm form;
  std::mt19937 rng;  // decisions made inside the clock: drawn in the order things happen
  ClockType clock;
  Job jobs[2] = {{this, 'j', 1000}, {this, 'k', 1500}};
  int events = 0;
  std::vector<std::pair<char, uint64_t>> seen;
};

TEST(Clock, PeriodicParkedAndChainedWorkMatchThePlainClockOverRandomScripts) {
  int coinciding = 0;  // instants where a job's work and an event were seen together
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    JobWorld<PlainClock> plain(JobForm::chained, seed);
    JobWorld<board::Clock> chained(JobForm::chained, seed), every(JobForm::every_round, seed),
        parking(JobForm::parking, seed);
    std::mt19937 script(seed * 7919);
    const auto pick = [&](uint32_t n) { return script() % n; };
    // The script: the same operations, made from outside the clock, on each world.
    struct Op {
      int kind;
      uint64_t a;
      int b;
    };
    std::vector<Op> ops;
    uint64_t t = 0;
    for (int i = 0; i < 150; ++i) {
      switch (pick(6)) {
        case 0:  // a move onto a round's instant, just before or just after it
          t = (t / 1500 + 1 + pick(3)) * 1500 - 1 + pick(3);
          ops.push_back({0, t, 0});
          break;
        case 1:  // a short move, sometimes none at all
          t += pick(3) * pick(400);
          ops.push_back({0, t, 0});
          break;
        case 2:  // a long one, over many idle rounds
          t += 1000 * pick(40) + pick(1000);
          ops.push_back({0, t, 0});
          break;
        case 3:
          ops.push_back({1, t + 500 * pick(8), 0});  // an event, often on a round's instant
          break;
        case 4:
          ops.push_back({2, 0, static_cast<int>(pick(2))});  // work handed out between rounds
          break;
        default:
          ops.push_back({3, pick(2000), 0});  // a move relative to now
          break;
      }
    }
    const auto play = [&](auto& w) {
      for (const Op& op : ops) {
        // The run's end is set half-way, for an instant further on.
        if (&op == &ops[ops.size() / 2]) w.clock.set_stop_at(w.clock.now_ns() + (t - w.clock.now_ns()) / 2);
        try {
          if (op.kind == 0) w.clock.advance_to(op.a);
          if (op.kind == 1) w.event_at(op.a);
          if (op.kind == 2) w.give_work(w.jobs[op.b], 1 + op.b);
          if (op.kind == 3) w.clock.advance(op.a);
        } catch (const board::Stop&) {
          w.mark('S');
        }
      }
    };
    play(plain);
    play(chained);
    play(every);
    play(parking);
    ASSERT_EQ(chained.seen, plain.seen) << "seed " << seed;
    ASSERT_EQ(every.seen, plain.seen) << "seed " << seed;
    ASSERT_EQ(parking.seen, plain.seen) << "seed " << seed;
    EXPECT_LT(parking.jobs[0].rounds + parking.jobs[1].rounds, every.jobs[0].rounds + every.jobs[1].rounds)
        << "seed " << seed << ": idle rounds were left out";
    for (size_t i = 1; i < plain.seen.size(); ++i) {
      const auto& [c0, t0] = plain.seen[i - 1];
      const auto& [c1, t1] = plain.seen[i];
      const auto is_job = [](char c) { return c == 'j' || c == 'k'; };
      if (t0 == t1 && c0 != '~' && c1 != '~' && c0 != 'S' && c1 != 'S' && is_job(c0) != is_job(c1)) ++coinciding;
    }
  }
  EXPECT_GT(coinciding, 100) << "the scripts put work and events on the same instants";
}

// A Stop thrown by periodic work (a watch on the serial stream ends the run there) leaves the
// clock where the work ran, with the next run still one interval on.
TEST(Clock, StopThrownByPeriodicWorkLeavesTheClockConsistent) {
  board::Clock clock;
  struct Count {
    int runs = 0;
  } count;
  clock.add_periodic(1000, 1000, [](void* c) {
    if (++static_cast<Count*>(c)->runs == 2) throw board::Stop{};
  }, &count);
  EXPECT_THROW(clock.advance_to(10000), board::Stop);
  EXPECT_EQ(clock.now_ns(), 2000u);
  clock.advance_to(2500);
  EXPECT_EQ(clock.now_ns(), 2500u) << "nothing after the target runs, time does not go back";
  EXPECT_EQ(count.runs, 2);
  clock.advance_to(3000);
  EXPECT_EQ(count.runs, 3);
}

TEST(Adc, ConvertsVoltsToTwelveBitsRoundedAndClamped) {
  const struct {
    double volts;
    uint16_t code;
  } cases[] = {{-1.0, 0},  {0.0, 0},      {0.0004, 0},    {0.0005, 1},   {1.65, 2048},
               {3.3, 4095}, {3.2996, 4095}, {3.2994, 4094}, {5.0, 4095}};
  for (const auto& c : cases) EXPECT_EQ(board::adc_code_for_volts(c.volts), c.code) << c.volts << " V";
}

TEST(Adc, AnalogReadGivesTenBitsOfTheInputBehindThePin) {
  board::Board hw;
  board::ConstantVoltage half(1.65);
  board::CountSequence counts({0, 537, 1023});
  hw.adc().connect(0, &half);
  hw.adc().connect(1, &counts);
  hw.clock().set_stop_at(board::kNsPerSecond);
  platform::attach_board(&hw);
  EXPECT_EQ(analogRead(26), 512);
  const int expected_counts[] = {0, 537, 1023, 1023, 1023};
  for (int expected : expected_counts) EXPECT_EQ(analogRead(27), expected) << "the last count repeats";
  EXPECT_EQ(analogRead(25), 0);
  EXPECT_EQ(analogRead(31), 0);
  EXPECT_EQ(analogRead(28), 0) << "an input with nothing wired reads 0 V";
  EXPECT_EQ(hw.clock().now_ns(), 7 * board::kAdcConversionNs) << "each conversion is busy-waited, other pins cost nothing";
  platform::attach_board(nullptr);
}

TEST(Adc, EachOfPins26To30ReadsItsOwnInputAndEveryOtherPinReadsZero) {
  board::Board hw;
  board::CountSequence inputs[] = {board::CountSequence({101}), board::CountSequence({202}),
                                   board::CountSequence({303}), board::CountSequence({404}),
                                   board::CountSequence({505})};
  for (int input = 0; input < 5; ++input) hw.adc().connect(input, &inputs[input]);
  hw.clock().set_stop_at(board::kNsPerSecond);
  platform::attach_board(&hw);
  const struct {
    pin_size_t pin;
    int count;
  } wired[] = {{26, 101}, {27, 202}, {28, 303}, {29, 404}, {30, 505}};
  for (const auto& w : wired) EXPECT_EQ(analogRead(w.pin), w.count) << "GPIO" << int(w.pin);
  for (int pin = 0; pin <= 255; ++pin) {
    if (pin >= 26 && pin <= 30) continue;
    EXPECT_EQ(analogRead(static_cast<pin_size_t>(pin)), 0) << "pin " << pin;
  }
  for (const auto& source : inputs) EXPECT_EQ(source.conversions(), 1u) << "only its own pin converts an input";
  platform::attach_board(nullptr);
}

TEST(Adc, SignalShapes) {
  board::SquareVoltage square(0.5, 2.5, 2.0);
  EXPECT_EQ(square.volts_at(0), 0.5);
  EXPECT_EQ(square.volts_at(300 * board::kNsPerMs), 2.5);
  EXPECT_EQ(square.volts_at(500 * board::kNsPerMs), 0.5);
  board::RampVoltage ramp(0.0, 3.0, 3.0);
  EXPECT_DOUBLE_EQ(ramp.volts_at(board::kNsPerSecond), 1.0);
  EXPECT_EQ(ramp.volts_at(10 * board::kNsPerSecond), 3.0);
  board::PiecewiseVoltage csv({{1.0, 1.0}, {2.0, 3.0}, {2.0, 0.0}, {4.0, 1.0}});
  EXPECT_EQ(csv.volts_at(0), 1.0) << "held before the first point";
  EXPECT_DOUBLE_EQ(csv.volts_at(1500 * board::kNsPerMs), 2.0);
  EXPECT_DOUBLE_EQ(csv.volts_at(3 * board::kNsPerSecond), 0.5) << "a step at 2 s";
  EXPECT_EQ(csv.volts_at(9 * board::kNsPerSecond), 1.0) << "held after the last point";
}

TEST(I2c, TransactionTimeIsStartNineClocksPerByteAndStop) {
  EXPECT_EQ(board::I2cController::transaction_ns(400000, 1), 11u * 2500u);
  EXPECT_EQ(board::I2cController::transaction_ns(100000, 3), 29u * 10000u);
  EXPECT_EQ(board::I2cController::transaction_ns(400000, 32), 290u * 2500u);
}

TEST(I2c, AnAddressNobodyAcknowledgesEndsTheTransaction) {
  board::Board hw;
  struct Refuser : board::I2cDevice {
    bool begin_write() override { return true; }
    bool write_byte(uint8_t b) override {
      got.push_back(b);
      return got.size() < 2;
    }
    void end() override { ++stops; }
    std::vector<uint8_t> got;
    int stops = 0;
  } device;
  hw.i2c().attach(0x20, &device);
  std::vector<board::I2cTransaction> log;
  hw.i2c().set_observer([&](const board::I2cTransaction& t) { log.push_back(t); });
  const uint8_t data[] = {1, 2, 3, 4};
  hw.i2c().set_clock(400000);
  EXPECT_EQ(hw.i2c().write(0x3C, data, 4), board::I2cResult::address_nack);
  EXPECT_EQ(hw.clock().now_ns(), 11u * 2500u);
  EXPECT_EQ(hw.i2c().write(0x20, data, 4), board::I2cResult::data_nack);
  EXPECT_EQ(device.got, (std::vector<uint8_t>{1, 2})) << "the refused byte ends the transaction";
  EXPECT_EQ(device.stops, 1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].bytes.empty());
  EXPECT_EQ(log[1].bytes_acked, 1u);
  EXPECT_EQ(log[1].end_ns - log[1].start_ns, 29u * 2500u);
}

// A device that acknowledges its address unless told not to, and the first `limit` data bytes
// of each transaction; everything it hears goes into one log (-1: START, -2: STOP).
struct Picky : board::I2cDevice {
  bool begin_write() override {
    log.push_back(-1);
    taken = 0;
    return answers;
  }
  bool write_byte(uint8_t b) override {
    log.push_back(b);
    return taken++ < limit;
  }
  void end() override { log.push_back(-2); }
  bool answers = true;
  size_t limit = 1000;
  size_t taken = 0;
  std::vector<int> log;
};

// Everything an observer is told of a transaction, as one comparable list.
std::vector<uint64_t> seen(const board::I2cTransaction& t) {
  std::vector<uint64_t> v{t.start_ns, t.clock_hz, t.address, t.address_acked, t.bytes_acked, t.end_ns};
  v.insert(v.end(), t.bytes.begin(), t.bytes.end());
  return v;
}

// A bus with a picky device at 0x3C and a log of what its observer saw.
struct LoggedBus {
  explicit LoggedBus(const Picky& like) : device(like) {
    hw.clock().set_stop_at(1000 * board::kNsPerSecond);
    hw.i2c().attach(0x3C, &device);
    hw.i2c().set_observer([this](const board::I2cTransaction& t) { log.push_back(seen(t)); });
  }
  board::Board hw;
  Picky device;
  std::vector<std::vector<uint64_t>> log;
};

// Both buses carried the same traffic: what the device heard, what the observer was told and
// the bus time it took. (Its failures are fatal: call it within ASSERT_NO_FATAL_FAILURE.)
void expect_same_traffic(LoggedBus& a, LoggedBus& b, const std::string& context) {
  ASSERT_EQ(a.device.log, b.device.log) << context;
  ASSERT_EQ(a.log, b.log) << context;
  ASSERT_EQ(a.hw.clock().now_ns(), b.hw.clock().now_ns()) << context;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return bytes;
}

// Chunked writes against one write() per chunk of the first byte and the chunk: whether the
// device refuses its address, the first byte, a later byte or nothing, for chunks smaller and
// larger than the data, and for addresses nobody answers.
TEST(I2c, ChunkedWritesAreTheWritesOfTheirChunksOneByOne) {
  for (bool answers : {true, false})
    for (size_t limit : {0u, 1u, 5u, 1000u})
      for (uint8_t address : {0x3C, 0x3D})
        for (size_t length : {0u, 1u, 62u, 100u})
          for (size_t chunk : {1u, 7u, 31u, 300u}) {
            Picky like;
            like.answers = answers;
            like.limit = limit;
            LoggedBus chunked(like), single(like);
            chunked.hw.i2c().set_clock(400000);
            single.hw.i2c().set_clock(400000);
            const std::vector<uint8_t> data = pattern(length);
            chunked.hw.i2c().write_chunks(address, 0x40, data.data(), length, chunk);
            for (size_t sent = 0; sent < length; sent += chunk) {
              std::vector<uint8_t> t{0x40};
              t.insert(t.end(), data.begin() + static_cast<long>(sent),
                       data.begin() + static_cast<long>(std::min(sent + chunk, length)));
              single.hw.i2c().write(address, t.data(), t.size());
            }
            const std::string c = "answers " + std::to_string(answers) + " limit " + std::to_string(limit) +
                                  " address " + std::to_string(address) + " length " + std::to_string(length) +
                                  " chunk " + std::to_string(chunk);
            ASSERT_NO_FATAL_FAILURE(expect_same_traffic(chunked, single, c));
            ASSERT_EQ(chunked.hw.i2c().transactions(), (length + chunk - 1) / chunk) << c;
            ASSERT_EQ(chunked.hw.i2c().bytes_on_wire(), single.hw.i2c().bytes_on_wire()) << c;
          }
  board::Board hw;
  const uint8_t byte = 1;
  hw.i2c().write_chunks(0x3C, 0x40, &byte, 1, 0);
  EXPECT_EQ(hw.i2c().transactions(), 0u) << "a chunk of 0 sends nothing";
}

// A board whose diagnostics are collected, with the bus not yet started.
class WirePins : public ::testing::Test {
 protected:
  void SetUp() override {
    hw.clock().set_stop_at(3 * board::kNsPerSecond);
    hw.set_diagnostics([this](const char* m) { messages.push_back(m); });
    platform::attach_board(&hw);
    Wire.end();
  }
  void TearDown() override { platform::attach_board(nullptr); }
  board::Board hw;
  std::vector<std::string> messages;
};

TEST_F(WirePins, ControllerZeroPinsAreAcceptedBeforeTheBusStarts) {
  for (pin_size_t sda : {0, 8, 28, 4}) EXPECT_TRUE(Wire.setSDA(sda));
  for (pin_size_t scl : {1, 9, 29, 5}) EXPECT_TRUE(Wire.setSCL(scl));
  Wire.begin();
  EXPECT_TRUE(Wire.setSDA(4)) << "the current pin is fine at any time";
  EXPECT_TRUE(Wire.setSCL(5));
  EXPECT_FALSE(hw.halted());
  EXPECT_TRUE(messages.empty());
}

TEST_F(WirePins, ARefusedPinHaltsTheBoardWithAReasonInTheDiagnostics) {
  const struct {
    bool sda;
    pin_size_t pin;
    bool after_begin;
  } cases[] = {{true, 3, false}, {false, 4, false}, {true, 32, false}, {true, 8, true}};
  for (const auto& c : cases) {
    board::Board board;
    board.clock().set_stop_at(board::kNsPerSecond);
    std::vector<std::string> seen;
    board.set_diagnostics([&](const char* m) { seen.push_back(m); });
    platform::attach_board(&board);
    Wire.end();
    Wire.setSDA(4);
    Wire.setSCL(5);
    if (c.after_begin) Wire.begin();
    EXPECT_THROW(c.sda ? Wire.setSDA(c.pin) : Wire.setSCL(c.pin), board::Stop);
    EXPECT_TRUE(board.halted());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(std::to_string(c.pin)), std::string::npos) << seen[0];
    EXPECT_EQ(board.clock().now_ns(), board::kNsPerSecond) << "halted until the run ends";
  }
}

// Every pin number through both setters, before and after the bus starts: before, controller
// 0's own pins (SDA on GPIO 0, 4, ..., 28, SCL on GPIO 1, 5, ..., 29) are taken and every other
// number halts the board; once the bus runs only the current pin (SDA 4, SCL 5) is taken.
TEST_F(WirePins, EveryPinNumberIsTakenOrRefusedAsControllerZeroAllows) {
  const std::vector<int> sda_pins = {0, 4, 8, 12, 16, 20, 24, 28};
  const std::vector<int> scl_pins = {1, 5, 9, 13, 17, 21, 25, 29};
  const auto contains = [](const std::vector<int>& pins, int p) {
    return std::find(pins.begin(), pins.end(), p) != pins.end();
  };
  for (bool after_begin : {false, true}) {
    for (bool sda : {true, false}) {
      for (int p = 0; p <= 255; ++p) {
        const bool taken = after_begin ? p == (sda ? 4 : 5) : contains(sda ? sda_pins : scl_pins, p);
        board::Board board;
        board.clock().set_stop_at(board::kNsPerSecond);
        board.set_diagnostics([](const char*) {});
        platform::attach_board(&board);
        Wire.end();
        Wire.setSDA(4);
        Wire.setSCL(5);
        if (after_begin) Wire.begin();
        const auto pin = static_cast<pin_size_t>(p);
        bool refused = false;
        try {
          EXPECT_TRUE(sda ? Wire.setSDA(pin) : Wire.setSCL(pin));
        } catch (const board::Stop&) {
          refused = true;
        }
        EXPECT_EQ(refused, !taken) << (sda ? "SDA " : "SCL ") << p << (after_begin ? " after" : " before")
                                   << " begin";
        EXPECT_EQ(board.halted(), !taken) << (sda ? "SDA " : "SCL ") << p;
      }
    }
  }
}

TEST_F(WirePins, BeginActsOnceAndSetClockAppliesAtOnceWhileRunning) {
  Wire.setClock(400000);
  EXPECT_EQ(hw.i2c().clock_hz(), 100000u) << "not running yet: only stored";
  Wire.begin();
  EXPECT_EQ(hw.i2c().clock_hz(), 400000u);
  Wire.setClock(100000);
  EXPECT_EQ(hw.i2c().clock_hz(), 100000u);
  hw.i2c().set_clock(123);
  Wire.begin();
  EXPECT_EQ(hw.i2c().clock_hz(), 123u) << "a second begin changes nothing";
  Wire.beginTransmission(0x3C);
  Wire.write(0x00);
  EXPECT_EQ(Wire.endTransmission(), 2) << "nobody at 0x3C on this board";
  Wire.end();
  Wire.beginTransmission(0x3C);
  EXPECT_EQ(Wire.endTransmission(), 4) << "the bus is not running";
}

// The library's chunked transfer against the public calls for each part (what the display kit
// did before it had one): the same traffic, the same bus time, and the same state left in the
// library (seen through a write and an ending without a new beginning), running or not, for
// parts the buffer holds whole and parts it cuts short.
TEST(WireChunks, TransmitChunksSendsWhatTheCallsForEachPartWould) {
  const auto by_calls = [](uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
    for (size_t sent = 0; sent < length; sent += chunk) {
      Wire.beginTransmission(address);
      Wire.write(first);
      Wire.write(data + sent, std::min(chunk, length - sent));
      Wire.endTransmission();
    }
  };
  const auto chunked = [](uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
    Wire.transmit_chunks(address, first, data, length, chunk);
  };
  for (bool running : {true, false})
    for (size_t limit : {3u, 1000u})
      for (uint8_t address : {0x3C, 0x3D})
        for (size_t length : {0u, 1u, 100u, 600u})
          for (size_t chunk : {1u, 31u, 255u, 256u, 400u}) {
            Picky like;
            like.limit = limit;
            LoggedBus a(like), b(like);
            const std::vector<uint8_t> data = pattern(length);
            size_t probe_writes[2] = {};
            int i = 0;
            for (auto* bus : {&a, &b}) {
              platform::attach_board(&bus->hw);
              Wire.end();
              Wire.beginTransmission(0x11);  // a transmission left open before
              Wire.write(uint8_t{0x99});
              if (running) Wire.begin();
              Wire.setClock(400000);
              (bus == &a ? by_calls : chunked)(address, 0x40, data.data(), length, chunk);
              probe_writes[i++] = Wire.write(uint8_t{0x55});
              Wire.endTransmission();
            }
            platform::attach_board(nullptr);
            const std::string c = "running " + std::to_string(running) + " limit " + std::to_string(limit) +
                                  " address " + std::to_string(address) + " length " + std::to_string(length) +
                                  " chunk " + std::to_string(chunk);
            ASSERT_NO_FATAL_FAILURE(expect_same_traffic(a, b, c));
            ASSERT_EQ(probe_writes[0], probe_writes[1]) << c;
            if (running && length > 0) {
              ASSERT_GE(a.log.size(), 2u) << c;  // the transfer and the probe's ending
            }
          }
  Wire.end();
}

}  // namespace
