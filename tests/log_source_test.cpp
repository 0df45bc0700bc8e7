// The logger's inputs on real pseudo-terminals: bytes come through raw (CR LF intact), a
// terminal whose far end closes reads as a lost port, and the read loop marks the loss and
// goes on once the port is back under its name. Recordings and pipes end at their end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "log/follow.h"
#include "log/source.h"
#include "sim/error.h"
#include "wait_until.h"

namespace {

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "logsrc-" + name; }

// The far end of a pseudo-terminal, as the simulator holds it.
struct Terminal {
  int master = -1;
  std::string path;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    path = ptsname(master);
  }
  ~Terminal() { close(); }
  void write(const std::string& text) {
    EXPECT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

std::string read_all(logger::Source& source, logger::Source::Status& last, int rounds = 20) {
  std::string got;
  uint8_t buffer[256];
  for (int i = 0; i < rounds; ++i) {
    size_t n = 0;
    last = source.read(buffer, sizeof(buffer), n, 50);
    if (last == logger::Source::Status::data) got.append(reinterpret_cast<char*>(buffer), n);
    if (last == logger::Source::Status::lost || last == logger::Source::Status::end) break;
  }
  return got;
}

const std::string kLines =
    "零点校准值: 12.50\r\n原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V\r\n";

TEST(LogSource, APseudoTerminalIsReadRawAndItsClosingIsALostPort) {
  Terminal t;
  std::unique_ptr<logger::Source> source = logger::open_source(t.path);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->is_port());
  EXPECT_TRUE(source->how() == "termios" || source->how() == "libserialport") << source->how();
  t.write(kLines);
  logger::Source::Status last;
  EXPECT_EQ(read_all(*source, last, 5), kLines) << "no CR or LF translation, nothing echoed";
  t.close();
  read_all(*source, last);
  EXPECT_EQ(last, logger::Source::Status::lost);
}

TEST(LogSource, ARecordingEndsAtItsEndAndBadNamesAreRefused) {
  const std::string path = temp("recording.txt");
  std::ofstream(path, std::ios::binary) << kLines;
  std::unique_ptr<logger::Source> source = logger::open_source(path);
  EXPECT_FALSE(source->is_port());
  logger::Source::Status last;
  EXPECT_EQ(read_all(*source, last), kLines);
  EXPECT_EQ(last, logger::Source::Status::end);

  const auto refused = [](const std::string& name) {
    try {
      logger::open_source(name);
    } catch (const sim::UsageError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(refused(temp("absent")).find("cannot open: No such file or directory"), std::string::npos);
  EXPECT_NE(refused(::testing::TempDir()).find("is a directory"), std::string::npos);
  EXPECT_NE(refused("/dev/null").find("/dev/null: not a serial port"), std::string::npos) << refused("/dev/null");

  // Not there: a port may be on its way (a name under /dev/, a link whose port has gone); a
  // recording is a mistake, even where the log would wait for a port.
  bool missing = false;
  EXPECT_EQ(logger::open_source("/dev/ttyACM-not-there", &missing), nullptr);
  EXPECT_TRUE(missing) << "a port not there yet, for the log to wait on";
  const std::string link = temp("gone-port");
  std::remove(link.c_str());
  ASSERT_EQ(symlink(temp("gone-port-target").c_str(), link.c_str()), 0);
  missing = false;
  EXPECT_EQ(logger::open_source(link, &missing), nullptr);
  EXPECT_TRUE(missing) << "a link whose port has gone";
  std::remove(link.c_str());
  missing = false;
  try {
    logger::open_source(temp("absent"), &missing);
    ADD_FAILURE() << "a missing recording was taken for a port";
  } catch (const sim::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("(a recording must exist"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(missing);
}

TEST(LogSource, ARegularFileIsARecordingAPortOrAPipeIsNot) {
  const std::string path = temp("recording-kind.txt");
  std::ofstream(path, std::ios::binary) << kLines;
  EXPECT_TRUE(logger::open_source(path)->is_recording());
  Terminal t;
  EXPECT_FALSE(logger::open_source(t.path)->is_recording()) << "a port delivers lines as they are written";
  const std::string fifo = temp("recording-kind.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int keep = open(fifo.c_str(), O_RDWR);  // so that opening it for reading does not wait
  EXPECT_FALSE(logger::open_source(fifo)->is_recording()) << "a pipe too";
  close(keep);
  std::remove(fifo.c_str());
}

struct Captured : logger::Recorder {
  std::vector<logger::Reading> readings;
  std::vector<logger::Event> events;
  // What another thread may look at while the log runs.
  std::atomic<int> reading_count{0}, lost_count{0}, opened_count{0};
  void reading(const logger::Reading& r) override {
    readings.push_back(r);
    ++reading_count;
  }
  void event(const logger::Event& e) override {
    events.push_back(e);
    if (e.kind == logger::EventKind::port_lost) ++lost_count;
    if (e.kind == logger::EventKind::port_opened) ++opened_count;
  }
};

using test_waits::wait_until;

TEST(LogFollow, ALostPortIsMarkedAndReadAgainWhenItComesBack) {
  // The port's stable name is a link, as /dev/serial/by-id/ names are; the device behind it
  // goes away and comes back as another terminal.
  const std::string link = temp("by-id-link");
  std::remove(link.c_str());
  auto first = std::make_unique<Terminal>();
  ASSERT_EQ(symlink(first->path.c_str(), link.c_str()), 0);

  logger::Session session;
  Captured got;
  session.add(&got);
  logger::FollowSetup setup;
  setup.path = link;
  setup.retry_seconds = 0.02;
  setup.start = logger::steady_seconds();
  std::unique_ptr<logger::Source> source = logger::open_source(link);
  session.opened(link, logger::now_since(setup.start), false);

  std::atomic<bool> stop{false};
  std::atomic<bool> steps_done{false};
  setup.stop = [&] { return stop.load(); };
  std::unique_ptr<Terminal> second;  // kept open until the log has stopped
  // The device's side, each step once the log has taken in the one before.
  std::thread device([&] {
    const auto step = [&](const std::function<bool()>& state) {
      if (!wait_until(state)) stop = true;  // the log is stuck: end it, the checks below say where
      return !stop;
    };
    first->write(kLines);
    if (step([&] { return got.reading_count == 1; })) {
      first->close();  // unplugged
      std::remove(link.c_str());
    }
    if (step([&] { return got.lost_count == 1; })) {
      second = std::make_unique<Terminal>();  // plugged in again
      symlink(second->path.c_str(), link.c_str());
    }
    if (step([&] { return got.opened_count == 1; })) second->write(kLines);
    if (step([&] { return got.reading_count == 2; })) steps_done = true;
    stop = true;
  });
  const logger::FollowEnd end = logger::follow(std::move(source), session, setup);
  device.join();
  std::remove(link.c_str());

  EXPECT_TRUE(steps_done);
  EXPECT_EQ(end, logger::FollowEnd::stopped);
  std::vector<logger::EventKind> kinds;
  for (const auto& e : got.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<logger::EventKind>{logger::EventKind::calibration, logger::EventKind::port_lost,
                                                   logger::EventKind::port_opened, logger::EventKind::reset}));
  EXPECT_EQ(got.readings.size(), 2u);
  EXPECT_EQ(session.figures().disconnects, 1u);
}

TEST(LogFollow, WithoutReconnectALostPortEndsTheLog) {
  Terminal t;
  logger::Session session;
  Captured got;
  session.add(&got);
  logger::FollowSetup setup;
  setup.path = t.path;
  setup.reconnect = false;
  setup.start = logger::steady_seconds();
  std::atomic<bool> stop{false};
  setup.stop = [&] { return stop.load(); };
  std::unique_ptr<logger::Source> source = logger::open_source(t.path);
  t.write(kLines);
  std::thread closer([&] {
    if (wait_until([&] { return got.reading_count == 1; }))
      t.close();  // the line has been read: now the device goes
    else
      stop = true;
  });
  EXPECT_EQ(logger::follow(std::move(source), session, setup), logger::FollowEnd::port_lost);
  closer.join();
  EXPECT_EQ(session.figures().reports, 1u);
}

// A recording that ends in the middle of a line: the line is counted and marked as cut, once.
TEST(LogFollow, TheEndOfARecordingMarksALastLineWithoutItsLineEnd) {
  const std::string path = temp("cut-recording.txt");
  std::ofstream(path, std::ios::binary) << kLines << "原始ADC值: 5";
  logger::Session session(0, logger::TimeBase::cycles);
  Captured got;
  session.add(&got);
  logger::FollowSetup setup;
  setup.path = path;
  EXPECT_EQ(logger::follow(logger::open_source(path), session, setup), logger::FollowEnd::input_ended);
  ASSERT_EQ(got.events.size(), 2u);
  EXPECT_EQ(got.events[1].kind, logger::EventKind::unreadable);
  EXPECT_EQ(got.events[1].detail, "cut short by the end of the input: 原始ADC值: 5");
  EXPECT_DOUBLE_EQ(got.events[1].at.seconds, 0.076) << "after one report line";
  EXPECT_EQ(session.figures().lines, 3u);
  EXPECT_EQ(session.figures().unreadable, 1u);
  EXPECT_TRUE(session.figures().cut_at_end);
  EXPECT_EQ(session.pending(), "");
}

}  // namespace
