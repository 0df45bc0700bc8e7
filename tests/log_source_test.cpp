// The logger's inputs on real pseudo-terminals: bytes come through raw (CR LF intact), a
// terminal whose far end closes reads as a lost port, and the read loop marks the loss and
// goes on once the port is back under its name. Recordings and pipes end at their end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "log/follow.h"
#include "log/source.h"
#include "sim/error.h"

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

  bool missing = false;
  EXPECT_EQ(logger::open_source(temp("absent"), &missing), nullptr);
  EXPECT_TRUE(missing) << "a port not there yet, for a reconnect to wait on";
}

struct Captured : logger::Recorder {
  std::vector<logger::Reading> readings;
  std::vector<logger::Event> events;
  void reading(const logger::Reading& r) override { readings.push_back(r); }
  void event(const logger::Event& e) override { events.push_back(e); }
};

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
  setup.stop = [&] { return stop.load(); };
  std::unique_ptr<Terminal> second;  // kept open until the log has stopped
  std::thread device([&] {
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    first->write(kLines);
    pause();
    first->close();  // unplugged
    std::remove(link.c_str());
    pause();
    second = std::make_unique<Terminal>();  // plugged in again
    symlink(second->path.c_str(), link.c_str());
    pause();
    pause();  // time for the logger to find it, as a host opens a port after enumeration
    second->write(kLines);
    pause();
    stop = true;
  });
  const logger::FollowEnd end = logger::follow(std::move(source), session, setup);
  device.join();
  std::remove(link.c_str());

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
  logger::FollowSetup setup;
  setup.path = t.path;
  setup.reconnect = false;
  setup.start = logger::steady_seconds();
  std::unique_ptr<logger::Source> source = logger::open_source(t.path);
  t.write(kLines);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.close();
  });
  EXPECT_EQ(logger::follow(std::move(source), session, setup), logger::FollowEnd::port_lost);
  closer.join();
  EXPECT_EQ(session.figures().reports, 1u);
}

}  // namespace
