// The web view's server without a browser: the token and origin checks on every request, the
// checking of control requests, the fan-out of frames, lines and status to watchers (a stalled
// one included), and the events' content.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture/image.h"
#include "file_helpers.h"
#include "sim/subprocess.h"
#include "sim/error.h"
#include "web/command.h"
#include "web/feed.h"
#include "web/server.h"
#include "web/token.h"

namespace {

using web::Command;

// ---- token --------------------------------------------------------------------------------

TEST(WebToken, IsThirtyTwoHexDigitsAndNewEachTime) {
  const std::string a = web::make_token(), b = web::make_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(WebToken, OnlyTheWholeTokenMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(web::same_token(token, token));
  for (const std::string& other : {std::string(), token.substr(0, 31), token + "0", "1" + token.substr(1),
                                   token.substr(0, 31) + "e", std::string(32, '0')})
    EXPECT_FALSE(web::same_token(other, token)) << other;
  EXPECT_FALSE(web::same_token("", "")) << "an empty token admits nobody";
}

// ---- --web ADDR:PORT ----------------------------------------------------------------------

TEST(WebListenAddress, ReadsPortAndOptionalAddress) {
  const struct {
    const char* text;
    const char* address;
    int port;
  } cases[] = {
      {"8080", "127.0.0.1", 8080},        {"0", "127.0.0.1", 0},
      {"0.0.0.0:80", "0.0.0.0", 80},      {"192.168.1.5:65535", "192.168.1.5", 65535},
      {"localhost:9000", "127.0.0.1", 9000}, {"[::1]:8080", "::1", 8080},
      {"[::]:1", "::", 1},
  };
  for (const auto& c : cases) {
    const web::Settings s = web::parse_listen_address(c.text);
    EXPECT_EQ(s.address, c.address) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
  }
}

TEST(WebListenAddress, RefusesWhatIsNoAddressOrPort) {
  for (const char* text : {"", "http", "65536", "-1", "+80", "80x", ":80", "example.com:80", "1.2.3:80",
                           "::1:8080", "[::1]8080", "[::1]", "[nonsense]:80", "127.0.0.1:", "1.2.3.4:99999"}) {
    try {
      web::parse_listen_address(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const sim::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("--web"), std::string::npos) << e.what();
    }
  }
}

// ---- control requests ---------------------------------------------------------------------

TEST(WebCommands, GoodRequestsBecomeCommands) {
  const struct {
    Command::Kind kind;
    const char* body;
    const char* input;
  } inputs[] = {
      {Command::Kind::input, R"({"kind":"const","volts":1.2})", "const:1.2"},
      {Command::Kind::input, R"({"kind":"const","volts":0})", "const:0"},
      {Command::Kind::input, R"({"kind":"const","volts":3.3})", "const:3.3"},
      {Command::Kind::input, R"({"kind":"sine","mean":1.65,"amplitude":1.2,"hz":0.5})", "sine:1.65,1.2,0.5"},
      {Command::Kind::input, R"({"kind":"square","low":0.5,"high":2.5,"hz":2})", "square:0.5,2.5,2"},
      {Command::Kind::input, R"({"kind":"ramp","from":0,"to":3.3,"seconds":10})", "ramp:0,3.3,10"},
  };
  for (const auto& c : inputs) EXPECT_EQ(web::parse_command(c.kind, c.body).input, c.input) << c.body;

  EXPECT_EQ(web::parse_command(Command::Kind::host, R"({"state":"unplugged"})").host, web::HostState::unplugged);
  EXPECT_EQ(web::parse_command(Command::Kind::host, R"({"state":"stops-reading"})").host,
            web::HostState::stops_reading);
  EXPECT_EQ(web::parse_command(Command::Kind::ratio, R"({"ratio":2.5})").ratio, 2.5);
  EXPECT_EQ(web::parse_command(Command::Kind::ratio, R"({"ratio":0})").ratio, 0.0);
  EXPECT_EQ(web::parse_command(Command::Kind::pause, "").kind, Command::Kind::pause);
  EXPECT_EQ(web::parse_command(Command::Kind::power_cycle, "{}").kind, Command::Kind::power_cycle);
}

TEST(WebCommands, BadRequestsNameTheFault) {
  const struct {
    Command::Kind kind;
    const char* body;
    const char* names;
  } cases[] = {
      {Command::Kind::input, "", "not JSON"},
      {Command::Kind::input, "{", "not JSON"},
      {Command::Kind::input, "[1]", "not a JSON object"},
      {Command::Kind::input, R"({"volts":1})", "'kind'"},
      {Command::Kind::input, R"({"kind":"csv","file":"/etc/passwd"})", "csv"},
      {Command::Kind::input, R"({"kind":"const"})", "missing field 'volts'"},
      {Command::Kind::input, R"({"kind":"const","volts":"1.2"})", "not a number"},
      {Command::Kind::input, R"({"kind":"const","volts":3.31})", "outside"},
      {Command::Kind::input, R"({"kind":"const","volts":-0.1})", "outside"},
      {Command::Kind::input, R"({"kind":"const","volts":1e999})", "not JSON"},
      {Command::Kind::input, R"({"kind":"const","volts":1,"extra":2})", "unknown field 'extra'"},
      {Command::Kind::input, R"({"kind":"sine","mean":1,"amplitude":1,"hz":0})", "'hz'"},
      {Command::Kind::input, R"({"kind":"square","low":1,"high":2,"hz":1e6})", "'hz'"},
      {Command::Kind::input, R"({"kind":"ramp","from":0,"to":1,"seconds":0})", "'seconds'"},
      {Command::Kind::host, R"({"state":"on fire"})", "on fire"},
      {Command::Kind::host, R"({"state":1})", "'state'"},
      {Command::Kind::ratio, R"({"ratio":-1})", "outside"},
      {Command::Kind::ratio, R"({"ratio":null})", "not a number"},
      {Command::Kind::pause, R"({"now":true})", "unknown field"},
      {Command::Kind::resume, "nonsense", "not JSON"},
  };
  for (const auto& c : cases) {
    try {
      web::parse_command(c.kind, c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const web::BadRequest& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << c.body << ": " << e.what();
    }
  }
}

// The pace takes what --realtime takes: 0, or a hundredth of real time to a million times it.
TEST(WebCommands, TheRatioIsZeroOrWithinWhatRealtimeTakes) {
  for (double ratio : {0.0, 0.01, 0.5, 1.0, 10001.0, 1e6}) {
    const std::string body = "{\"ratio\":" + nlohmann::json(ratio).dump() + "}";
    EXPECT_EQ(web::parse_command(Command::Kind::ratio, body).ratio, ratio) << body;
  }
  for (const char* body : {R"({"ratio":1e-9})", R"({"ratio":0.0099})", R"({"ratio":1000001})", R"({"ratio":1e300})",
                           R"({"ratio":-0.01})"}) {
    try {
      web::parse_command(Command::Kind::ratio, body);
      ADD_FAILURE() << "accepted " << body;
    } catch (const web::BadRequest& e) {
      EXPECT_NE(std::string(e.what()).find("'ratio'"), std::string::npos) << body << ": " << e.what();
    }
  }
}

// ---- the feed -----------------------------------------------------------------------------

sim::PanelImage picture(int lit_column) {
  sim::PanelImage image;
  for (int y = 0; y < sim::kPanelHeight; ++y) image.set(lit_column, y, true);
  return image;
}

void feed_text(web::Feed& feed, const std::string& text, uint64_t now_ns) {
  feed.serial(reinterpret_cast<const uint8_t*>(text.data()), text.size(), now_ns);
}

TEST(WebFeed, AWatcherThatFallsBehindGetsOnlyTheNewestFrame) {
  web::Feed feed;
  web::Feed::Cursor cursor;
  feed.frame(picture(1), 0xCF, 100, 1);
  EXPECT_EQ(feed.take(cursor).frame.number, 1u);
  for (int i = 2; i <= 50; ++i) feed.frame(picture(i), 0xCF, 100u * i, static_cast<uint64_t>(i));
  const web::Feed::News news = feed.take(cursor);
  ASSERT_TRUE(news.has_frame);
  EXPECT_EQ(news.frame.number, 50u);
  EXPECT_EQ(news.frame.image, picture(50));
  EXPECT_EQ(news.frame.now_ns, 5000u);
  EXPECT_FALSE(feed.take(cursor).has_frame) << "nothing new: no frame";
}

// The lines a watcher was given, in order.
std::vector<std::string> lines_of(const web::Feed::News& news) {
  std::vector<std::string> out;
  for (const auto& piece : news.pieces)
    for (size_t i = 0; i < piece->lines(); ++i) out.push_back(piece->line(i));
  return out;
}

TEST(WebFeed, LinesGoWholeInBatchesAndALateWatcherStartsWithThoseKept) {
  web::Feed feed(3);
  feed_text(feed, "one\r\ntw", 10);
  web::Feed::Cursor early;
  EXPECT_TRUE(feed.take(early).pieces.empty()) << "nothing before the flush";
  feed.flush();
  EXPECT_EQ(lines_of(feed.take(early)), std::vector<std::string>{"one\r\n"}) << "the half line waits for its end";
  feed_text(feed, "o\r\nthree\r\n", 20);
  feed.flush();
  feed_text(feed, "four\r\nfive\r\n", 30);
  feed.flush();
  web::Feed::Cursor late;
  const web::Feed::News news = feed.take(late);
  // At least the last three lines are kept, in whole batches.
  EXPECT_EQ(lines_of(news), (std::vector<std::string>{"two\r\n", "three\r\n", "four\r\n", "five\r\n"}));
  EXPECT_EQ(news.lost_lines, 0u) << "a new watcher has lost nothing";
  feed_text(feed, "six\r\n", 40);
  feed.flush();
  // The early watcher had "one"; "two" and "three" fell out while it slept.
  const web::Feed::News behind = feed.take(early);
  EXPECT_EQ(behind.lost_lines, 2u);
  EXPECT_EQ(lines_of(behind), (std::vector<std::string>{"four\r\n", "five\r\n", "six\r\n"}));
  EXPECT_EQ(lines_of(feed.take(late)), std::vector<std::string>{"six\r\n"});
}

// However fast the run goes, a tab is handed the newest lines it can show, and the number of
// the rest as lost, so that its page can say what it missed and never falls behind for good.
TEST(WebFeed, ATakeOfAtMostNLinesHandsTheNewestAndCountsTheRestLost) {
  web::Feed feed(1000);
  web::Feed::Cursor cursor;
  feed.take(cursor);
  for (int i = 0; i < 900; ++i) feed_text(feed, "line " + std::to_string(i) + "\r\n", static_cast<uint64_t>(i));
  feed.flush();
  const web::Feed::News news = feed.take(cursor, 100);
  const std::vector<std::string> got = lines_of(news);
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), 100u + 64u) << "whole batches, the newest first kept";
  EXPECT_EQ(got.back(), "line 899\r\n");
  EXPECT_EQ(news.lost_lines + got.size(), 900u) << "every line either handed or counted lost";
  EXPECT_EQ(news.pieces.front()->first_line, news.lost_lines) << "the first handed line's number follows the lost";
  EXPECT_EQ(got.front(), "line " + std::to_string(news.lost_lines) + "\r\n");
  // A take within the bound hands everything, as before.
  for (int i = 900; i < 950; ++i) feed_text(feed, "line " + std::to_string(i) + "\r\n", static_cast<uint64_t>(i));
  feed.flush();
  const web::Feed::News next = feed.take(cursor, 100);
  EXPECT_EQ(next.lost_lines, 0u);
  EXPECT_EQ(lines_of(next).size(), 50u);
}

TEST(WebFeed, ABatchHoldsNoMoreLinesThanAreKept) {
  web::Feed feed(4);
  for (int i = 0; i < 10; ++i) feed_text(feed, "x\r\n", static_cast<uint64_t>(i));
  web::Feed::Cursor cursor;
  const web::Feed::News news = feed.take(cursor);
  ASSERT_FALSE(news.pieces.empty()) << "a full batch goes without a flush";
  for (const auto& piece : news.pieces) EXPECT_LE(piece->lines(), 4u);
}

TEST(WebFeed, ABytesRunWithoutLineEndIsSentOnInBoundedLines) {
  web::Feed feed;
  const std::string run(10000, 'x');
  feed_text(feed, run, 1);
  feed.frame(sim::PanelImage(), 0xCF, 2, 1);  // a frame hands on the lines before it
  web::Feed::Cursor cursor;
  std::string got;
  for (const std::string& line : lines_of(feed.take(cursor))) {
    EXPECT_EQ(line.size(), 4096u);
    got += line;
  }
  EXPECT_EQ(got.size(), 8192u) << "the last 1808 bytes wait for more";
  feed_text(feed, "\n", 3);
  feed.flush();
  for (const std::string& line : lines_of(feed.take(cursor))) got += line;
  EXPECT_EQ(got, run + "\n");
}

// ---- events -------------------------------------------------------------------------------

std::string decode_base64(const std::string& text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(digits.find(c));
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return out;
}

// The JSON of the first "event: NAME" in a stream text.
nlohmann::json event_data(const std::string& stream, const std::string& name) {
  const size_t at = stream.find("event: " + name + "\ndata: ");
  if (at == std::string::npos) return nullptr;
  const size_t start = at + name.size() + 14;
  return nlohmann::json::parse(stream.substr(start, stream.find('\n', start) - start));
}

TEST(WebEvents, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(decode_base64(web::base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())), bytes);
    bytes.push_back(static_cast<char>(0xF0 + n));
  }
  EXPECT_EQ(web::base64(reinterpret_cast<const uint8_t*>("foob"), 4), "Zm9vYg==");
}

TEST(WebEvents, FrameCarriesItsPixelsAndThePaletteOfItsContrastAndTheme) {
  web::Feed feed;
  sim::PanelImage image = picture(7);
  image.set(100, 3, true);
  feed.frame(image, 0x40, 1'500'000'000, 1);
  web::Feed::Cursor cursor;
  sim::Look look;
  look.theme = sim::Theme::yellow_blue;
  const nlohmann::json frame = event_data(web::encode_events(feed.take(cursor), look), "frame");
  ASSERT_FALSE(frame.is_null());
  EXPECT_EQ(frame["n"], 1);
  EXPECT_DOUBLE_EQ(frame["t"].get<double>(), 1.5);
  const std::string pixels = decode_base64(frame["pixels"]);
  ASSERT_EQ(pixels.size(), sim::kPanelBytes);
  EXPECT_EQ(0, std::memcmp(pixels.data(), image.bytes, sim::kPanelBytes));
  look.contrast = 0x40;
  uint8_t glass[3], top[3], rest[3];
  sim::glass_colour(glass);
  sim::lit_colour(look, 0, top);
  sim::lit_colour(look, 63, rest);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frame["palette"][0][i], glass[i]);
    EXPECT_EQ(frame["palette"][1][i], top[i]);
    EXPECT_EQ(frame["palette"][2][i], rest[i]);
  }
}

TEST(WebEvents, SerialLinesCarryTheirBytesAndTheValuesForThePlot) {
  web::Feed feed;
  feed_text(feed, "零点校准值: 12.50\r\n", 1'000'000'000);
  feed_text(feed, "原始ADC值: 537  零点校准后ADC值: 500  卡尔曼滤波后ADC: 495.05  计算最终电压: 1.6523V\r\n", 2'000'000'000);
  feed_text(feed, "garbage\xff\r\n", 3'000'000'000);
  feed.flush();
  web::Feed::Cursor cursor;
  const nlohmann::json serial = event_data(web::encode_events(feed.take(cursor), sim::Look()), "serial");
  ASSERT_EQ(serial["lines"].size(), 3u);
  EXPECT_EQ(serial["lost"], 0);
  EXPECT_DOUBLE_EQ(serial["lines"][0]["calibration"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(serial["lines"][1]["volts"].get<double>(), 1.6523);
  EXPECT_DOUBLE_EQ(serial["lines"][1]["t"].get<double>(), 2.0);
  EXPECT_EQ(decode_base64(serial["lines"][2]["bytes"]), "garbage\xff\r\n");
  EXPECT_FALSE(serial["lines"][2].contains("volts"));
}

TEST(WebEvents, EachBatchNamesItsFirstLineSoATabThatComesBackKnowsWhatItMissed) {
  web::Feed feed(2);
  web::Feed::Cursor early;
  feed_text(feed, "one\r\n", 1);
  feed.flush();
  EXPECT_EQ(event_data(web::encode_events(feed.take(early), sim::Look()), "serial")["first"], 0);
  for (const char* line : {"two\r\n", "three\r\n", "four\r\n"}) {
    feed_text(feed, line, 2);
    feed.flush();
  }
  // A stream that was behind is told of the lost line; a new one (a tab that reconnected)
  // starts at the oldest kept line, and only its number tells the tab of the gap.
  const nlohmann::json behind = event_data(web::encode_events(feed.take(early), sim::Look()), "serial");
  EXPECT_EQ(behind["lost"], 1);
  EXPECT_EQ(behind["first"], 2);
  web::Feed::Cursor fresh;
  const nlohmann::json again = event_data(web::encode_events(feed.take(fresh), sim::Look()), "serial");
  EXPECT_EQ(again["lost"], 0);
  EXPECT_EQ(again["first"], 2);
  ASSERT_EQ(again["lines"].size(), 2u);
  EXPECT_EQ(decode_base64(again["lines"][0]["bytes"]), "three\r\n");
}

TEST(WebEvents, StatusNamesTheRunsState) {
  web::Feed feed;
  web::RunStatus status;
  status.frames = 12;
  status.now_ns = 2'250'000'000;
  status.cycles = 9;
  status.paused = true;
  status.ratio = 2;
  status.host = web::HostState::unplugged;
  status.input = "const:1.2";
  feed.status(status);
  web::Feed::Cursor cursor;
  const nlohmann::json s = event_data(web::encode_events(feed.take(cursor), sim::Look()), "status");
  EXPECT_DOUBLE_EQ(s["t"].get<double>(), 2.25);
  EXPECT_EQ(s["cycles"], 9);
  EXPECT_EQ(s["frames"], 12);
  EXPECT_EQ(s["paused"], true);
  EXPECT_EQ(s["host"], "unplugged");
  EXPECT_EQ(s["input"], "const:1.2");
  EXPECT_EQ(s["ended"], false);
}

// ---- the server over loopback -------------------------------------------------------------

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits until `done` holds, looking again every millisecond, for at most `most` (a bound for
// a machine busy with other builds, not an expected time); whether it held.
bool eventually(const std::function<bool()>& done, milliseconds most = seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A connection of the tests' own, byte by byte.
class Raw {
 public:
  // `receive_buffer` > 0: a small receive buffer, for a client that is to fall behind.
  explicit Raw(int port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() { close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // False once the server has closed the connection (or the send would wait `most`).
  bool send(const std::string& bytes, milliseconds most = seconds(30)) {
    size_t at = 0;
    while (at < bytes.size()) {
      pollfd p = {fd_, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(most.count())) != 1 || (p.revents & (POLLERR | POLLHUP))) return false;
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (n > 0) at += static_cast<size_t>(n);
    }
    return true;
  }
  // What arrives until `enough` holds of it, the server closes, or `most` passes.
  std::string read(const std::function<bool(const std::string&)>& enough, milliseconds most = seconds(30)) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + most;
    while (!enough(got)) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // A whole answer (its head, and a body of its Content-Length), as far as it came.
  std::string answer(milliseconds most = seconds(30)) {
    return read(
        [](const std::string& s) {
          const size_t end = s.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          const size_t length = s.find("Content-Length: ");
          return length == std::string::npos || length > end ||
                 s.size() >= end + 4 + std::stoul(s.substr(length + 16));
        },
        most);
  }
  // Whether the server closes the connection within `most` (what it sends meanwhile is read
  // and dropped).
  bool closed_by_server(milliseconds most = seconds(30)) {
    read([](const std::string&) { return false; }, most);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

int status_of(const std::string& answer) {
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

bool has_frame(const std::string& stream, int number) {
  return stream.find("event: frame\ndata: {\"n\":" + std::to_string(number) + ",") != std::string::npos;
}

// A run link that records what it was given.
struct Recorded {
  std::mutex mutex;
  std::vector<Command> commands;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands.size();
  }
};

web::RunLink recording_link(Recorded& recorded) {
  web::RunLink link;
  link.offered = {Command::Kind::input, Command::Kind::host, Command::Kind::pause, Command::Kind::resume};
  link.post = [&recorded](const Command& c) {
    std::lock_guard<std::mutex> lock(recorded.mutex);
    recorded.commands.push_back(c);
    return std::string();
  };
  return link;
}

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(size_t max_connections = 128, milliseconds deadline = milliseconds(2000),
             milliseconds lag = milliseconds(1000)) {
    web::Settings settings;
    settings.max_watchers = 3;
    settings.max_connections = max_connections;
    settings.request_deadline = deadline;
    settings.stream_lag = lag;
    server = std::make_unique<web::Server>(settings, recording_link(recorded));
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(30, 0);
  }
  std::string with_token(const std::string& path) { return path + "?t=" + server->token(); }
  std::string host() { return "127.0.0.1:" + std::to_string(server->port()); }
  // A request's head as a program writes it, with the Host it must have.
  std::string head(const std::string& request_line, const std::string& more = "") {
    return request_line + "\r\nHost: " + host() + "\r\n" + more + "\r\n";
  }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client->Post(path.c_str(), headers, body, "application/json");
  }

  Recorded recorded;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(WebServer, PrintsItsAddressWithTheToken) {
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/?t=" + server->token());
  EXPECT_EQ(server->notices(), std::vector<std::string>{"web view on " + server->url()}) << "no warning on loopback";
}

TEST_F(WebServer, ThePageNeedsTheTokenItsScriptAndStyleDoNot) {
  auto page = client->Get(with_token("/").c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<canvas id=\"panel\""), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  for (const char* path : {"/", "/?t=", "/?t=0123456789abcdef0123456789abcdef", "/events", "/events?t=x"}) {
    auto refused = client->Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path;
    EXPECT_NE(refused->body.find("token"), std::string::npos) << path;
  }
  auto script = client->Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
  EXPECT_EQ(client->Get("/style.css")->status, 200);
  EXPECT_EQ(client->Get(with_token("/nothing-here").c_str())->status, 404);
}

TEST_F(WebServer, APathThatOnlyLooksLikeTheScriptsOrStylesIsNotFound) {
  for (const char* path : {"/appxjs", "/app-js", "/style_css", "/app.js/", "/app.jsx"}) {
    auto res = client->Get(with_token(path).c_str());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_EQ(client->Get("/app.js")->status, 200) << "the server still serves";
}

TEST_F(WebServer, AControlWithTheTokenReachesTheRun) {
  auto res = post(with_token("/input"), R"({"kind":"const","volts":1.2})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(recorded.count(), 1u);
  EXPECT_EQ(recorded.commands[0].input, "const:1.2");
  // The page's own origin may post.
  const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
  res = post(with_token("/host"), R"({"state":"unplugged"})", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(recorded.count(), 2u);
  EXPECT_EQ(recorded.commands[1].host, web::HostState::unplugged);
}

TEST_F(WebServer, RefusedRequestsChangeNothing) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
  const std::string good = R"({"kind":"const","volts":1.2})";
  const struct {
    const char* what;
    std::string path;
    std::string body;
    httplib::Headers headers;
    const char* type;
    int status;
  } cases[] = {
      {"no token", "/input", good, {}, "application/json", 403},
      {"wrong token", "/input?t=00000000000000000000000000000000", good, {}, "application/json", 403},
      {"another origin", with_token("/input"), good, {{"Origin", "http://evil.example"}}, "application/json", 403},
      {"another port", with_token("/input"), good, {{"Origin", "http://127.0.0.1:1"}}, "application/json", 403},
      {"opaque origin", with_token("/input"), good, {{"Origin", "null"}}, "application/json", 403},
      {"cross-site fetch", with_token("/input"), good, {{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
      {"same-site fetch", with_token("/input"), good, {{"Origin", self}, {"Sec-Fetch-Site", "same-site"}},
       "application/json", 403},
      {"a form's body", with_token("/input"), "kind=const&volts=1.2", {}, "application/x-www-form-urlencoded", 415},
      {"no such control", with_token("/self-destruct"), "{}", {}, "application/json", 404},
      {"not offered here", with_token("/power-cycle"), "{}", {}, "application/json", 404},
      {"bad value", with_token("/input"), R"({"kind":"const","volts":9})", {}, "application/json", 400},
      {"bad JSON", with_token("/input"), "{kind:", {}, "application/json", 400},
      {"too long", with_token("/input"), std::string(10000, ' '), {}, "application/json", 413},
  };
  for (const auto& c : cases) {
    auto res = client->Post(c.path.c_str(), c.headers, c.body, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
  EXPECT_EQ(recorded.count(), 0u);
  // A stream opened by another origin's page is refused too.
  auto stream = client->Get(with_token("/events").c_str(), {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 403);
}

// A page of another name that resolves to this machine (DNS rebinding) sends its own name as
// the Host, and its own origin, which then matches: the Host alone tells it apart.
TEST_F(WebServer, TheHostMustNameTheAddressTheViewListensOn) {
  const std::string port = std::to_string(server->port());
  const std::string page = "GET " + with_token("/") + " HTTP/1.1\r\n";
  const struct {
    std::string host_lines;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1\r\n", 403},
      {"Host: 127.0.0.2:" + port + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n", 400},  // (the library refuses two)
      {"Host: [::1]:" + port + "\r\n", 403},  // reached on 127.0.0.1, not ::1
  };
  for (const auto& c : cases) {
    Raw raw(server->port());
    ASSERT_TRUE(raw.send(page + c.host_lines + "Connection: close\r\n\r\n"));
    const std::string answer = raw.answer();
    if (c.status == 400)
      EXPECT_GE(status_of(answer), 400) << c.host_lines;
    else
      EXPECT_EQ(status_of(answer), c.status) << c.host_lines << answer.substr(0, 300);
  }
  Raw post(server->port());
  const std::string body = R"({"kind":"const","volts":1.2})";
  ASSERT_TRUE(post.send("POST " + with_token("/input") + " HTTP/1.1\r\nHost: evil.example:" + port +
                        "\r\nOrigin: http://evil.example:" + port + "\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_EQ(status_of(post.answer()), 403);
  EXPECT_EQ(recorded.count(), 0u);
}

// A head too long or of too many lines is refused once the bound is reached, and the bytes
// beyond it are never read: the server holds no more than the bound for it.
TEST_F(WebServer, TheRequestHeadIsBoundedInSizeAndInHeaders) {
  const struct {
    const char* what;
    std::string more;
    int status;
  } cases[] = {
      {"a header of 7000 bytes", "X-Long: " + std::string(7000, 'a') + "\r\n", 403},
      {"60 headers", [] { std::string h; for (int i = 0; i < 60; ++i) h += "X-" + std::to_string(i) + ": 1\r\n"; return h; }(), 403},
      {"a header of 9000 bytes", "X-Long: " + std::string(9000, 'a') + "\r\n", 431},
      {"100 headers", [] { std::string h; for (int i = 0; i < 100; ++i) h += "X-" + std::to_string(i) + ": 1\r\n"; return h; }(), 431},
      {"a line of 30000 bytes", "X-Long: " + std::string(30000, 'a') + "\r\n", 431},
  };
  for (const auto& c : cases) {
    Raw raw(server->port());
    raw.send(head("GET /events HTTP/1.1", c.more + "Connection: close\r\n"));
    EXPECT_EQ(status_of(raw.answer()), c.status) << c.what;  // 403: within the bounds, and no token
  }
  // 50 MiB of header lines: refused and cut off long before they are all sent.
  Raw flood(server->port());
  ASSERT_TRUE(flood.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  const std::string lines = [] { std::string l; for (int i = 0; i < 16384; ++i) l += "X: 1\r\n"; return l; }();
  size_t sent = 0;
  while (sent < (50u << 20) && flood.send(lines, seconds(30))) sent += lines.size();
  EXPECT_LT(sent, 50u << 20) << "every header line was taken";
  EXPECT_EQ(client->Get("/app.js")->status, 200) << "the server still serves";
}

// Content-Length over the bound is refused before the body comes; a chunked body is refused
// once it passes the bound, however it goes on; a small chunked body is taken.
TEST_F(WebServer, ABodyIsBoundedWhateverItsFraming) {
  const std::string good = R"({"kind":"const","volts":1.2})";
  const std::string request = "POST " + with_token("/input") + " HTTP/1.1";
  {
    Raw raw(server->port());
    raw.send(head(request, "Content-Type: application/json\r\nContent-Length: 5000000\r\n"));
    EXPECT_EQ(status_of(raw.answer()), 413) << "before a byte of the body";
  }
  {
    // The control, padded with spaces the JSON reader would skip, in 1 KiB chunks.
    Raw raw(server->port());
    raw.send(head(request, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"));
    std::string chunks = "1c\r\n" + good + "\r\n";  // its 28 bytes
    for (int i = 0; i < 8; ++i) chunks += "400\r\n" + std::string(1024, ' ') + "\r\n";
    raw.send(chunks + "0\r\n\r\n");
    EXPECT_EQ(status_of(raw.answer()), 413);
    EXPECT_TRUE(raw.closed_by_server());
  }
  {
    // A chunked body that goes on: cut off long before its 50 MiB.
    Raw raw(server->port());
    raw.send(head(request, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "1c\r\n" + good +
             "\r\n");
    const std::string chunk = "4000\r\n" + std::string(16384, ' ') + "\r\n";
    size_t sent = 0;
    while (sent < (50u << 20) && raw.send(chunk)) sent += 16384;
    EXPECT_LT(sent, 50u << 20) << "every chunk was taken";
  }
  EXPECT_EQ(recorded.count(), 0u);
  {
    Raw raw(server->port());
    raw.send(head(request, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "1c\r\n" + good +
             "\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(raw.answer()), 204);
  }
  EXPECT_EQ(recorded.count(), 1u);
}

// One byte at a time, never finishing its head: cut off by the deadline (2 s) while still
// sending, long before it would have finished (a byte every 20 ms, 30 s in all).
TEST_F(WebServer, AClientTooSlowToSendItsRequestIsCutOff) {
  Raw slow(server->port());
  const std::string request = head("GET " + with_token("/") + " HTTP/1.1", "X-Slow: " + std::string(1500, 's') + "\r\n");
  size_t sent = 0;
  while (sent < request.size() && slow.send(request.substr(sent, 1), seconds(1))) {
    ++sent;
    std::this_thread::sleep_for(milliseconds(20));  // the client's own pace
  }
  EXPECT_LT(sent, request.size()) << "the whole head went, a byte every 20 ms";
  EXPECT_EQ(client->Get(with_token("/").c_str())->status, 200) << "the server still serves";
}

// The connections under way are capped; the watchers' streams are counted apart, so the cap
// reached by strangers leaves every open stream going, and the streams take none of its places.
// (The deadline is set long here: on a busy machine the strangers' half-sent requests would
// otherwise be cut off before the last of them is in.)
TEST_F(WebServer, ConnectionsBeyondTheCapAreToldSoAndTheStreamsGoOn) {
  server.reset();
  start(8, seconds(120));
  std::vector<std::unique_ptr<Raw>> tabs;
  for (int i = 0; i < 3; ++i) {
    tabs.push_back(std::make_unique<Raw>(server->port()));
    tabs.back()->send(head("GET " + with_token("/events") + " HTTP/1.1"));
  }
  ASSERT_TRUE(eventually([&] { return server->watchers() == 3; }));
  std::vector<std::unique_ptr<Raw>> strangers;
  for (int i = 0; i < 8; ++i) {
    strangers.push_back(std::make_unique<Raw>(server->port()));
    strangers.back()->send("GET / HTTP/1.1\r\n");  // and no more
  }
  ASSERT_TRUE(eventually([&] { return server->connections() == 11; })) << server->connections();
  Raw ninth(server->port());
  const std::string refused = ninth.answer();
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;
  // The tabs still get what the run publishes.
  server->feed().frame(picture(5), 0xCF, 1, 7);
  for (auto& tab : tabs) {
    const std::string got = tab->read([](const std::string& s) { return s.find("\"n\":7,") != std::string::npos; });
    EXPECT_NE(got.find("\"n\":7,"), std::string::npos);
  }
}

TEST_F(WebServer, EveryWatcherGetsHelloFramesLinesAndStatus) {
  Raw a(server->port()), b(server->port());
  for (Raw* w : {&a, &b}) w->send(head("GET " + with_token("/events") + " HTTP/1.1"));
  feed_text(server->feed(), "line\r\n", 2);
  server->feed().frame(picture(1), 0xCF, 1, 1);
  ASSERT_TRUE(eventually([&] { return server->watchers() == 2; }));
  server->feed().frame(picture(2), 0xCF, 3, 2);
  server->feed().status(web::RunStatus());
  for (Raw* w : {&a, &b}) {
    const std::string text = w->read([](const std::string& s) {
      return has_frame(s, 2) && s.find("event: status") != std::string::npos && s.find("event: serial") != std::string::npos;
    });
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("retry: "), std::string::npos);
    const nlohmann::json hello = event_data(text, "hello");
    EXPECT_EQ(hello["scale"], 4);
    EXPECT_EQ(hello["controls"], nlohmann::json::parse(R"(["input","host","pause","resume"])"));
    EXPECT_TRUE(has_frame(text, 2));
    EXPECT_EQ(decode_base64(event_data(text, "serial")["lines"][0]["bytes"]), "line\r\n");
  }
}

// A tab that joins late is handed every line kept in its first news (the device's first lines
// among them), though later news is bounded: its page starts with the run's beginning.
TEST_F(WebServer, ALateTabsFirstNewsHoldsEveryLineKept) {
  for (int i = 0; i < 600; ++i) feed_text(server->feed(), "line " + std::to_string(i) + "\r\n", 1);
  server->feed().flush();
  Raw tab(server->port());
  tab.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  // The stream's body without its chunks' framing, as far as whole chunks have come.
  const auto events = [](const std::string& s) {
    std::string body;
    size_t at = s.find("\r\n\r\n");
    if (at == std::string::npos) return body;
    for (at += 4;;) {
      const size_t line_end = s.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const size_t size = std::stoul(s.substr(at, line_end - at), nullptr, 16);
      if (size == 0 || line_end + 2 + size > s.size()) break;
      body.append(s, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    return body;
  };
  const auto whole_serial_event = [&](const std::string& s) {
    const std::string body = events(s);
    const size_t at = body.find("event: serial\n");
    return at != std::string::npos && body.find("\n\n", at) != std::string::npos;
  };
  const std::string text = events(tab.read(whole_serial_event));
  const nlohmann::json serial = event_data(text, "serial");
  ASSERT_FALSE(serial.is_null()) << "no serial event";
  EXPECT_EQ(serial["first"], 0);
  EXPECT_EQ(serial["lost"], 0);
  ASSERT_EQ(serial["lines"].size(), 600u);
  EXPECT_EQ(decode_base64(serial["lines"][0]["bytes"]), "line 0\r\n");
}

// The fourth tab (of three allowed) is told why in an event its page can read; a program,
// in a 503's text.
TEST_F(WebServer, MoreWatchersThanAllowedAreToldWhy) {
  std::vector<std::unique_ptr<Raw>> tabs;
  for (int i = 0; i < 3; ++i) {
    tabs.push_back(std::make_unique<Raw>(server->port()));
    tabs.back()->send(head("GET " + with_token("/events") + " HTTP/1.1"));
  }
  ASSERT_TRUE(eventually([&] { return server->watchers() == 3; }));
  Raw tab(server->port());
  tab.send(head("GET " + with_token("/events") + " HTTP/1.1", "Accept: text/event-stream\r\n"));
  const std::string told = tab.read([](const std::string& s) { return s.find("event: refused") != std::string::npos && s.find("}\n\n") != std::string::npos; });
  EXPECT_EQ(status_of(told), 200);
  const nlohmann::json refused = event_data(told, "refused");
  ASSERT_FALSE(refused.is_null()) << told;
  EXPECT_NE(refused["reason"].get<std::string>().find("3 tabs are watching"), std::string::npos);
  auto program = client->Get(with_token("/events").c_str());
  ASSERT_TRUE(program);
  EXPECT_EQ(program->status, 503);
  EXPECT_NE(program->body.find("3 tabs are watching"), std::string::npos);
  // A place freed is taken again.
  tabs.pop_back();
  ASSERT_TRUE(eventually([&] { return server->watchers() == 2; }));
  Raw again(server->port());
  again.send(head("GET " + with_token("/events") + " HTTP/1.1", "Accept: text/event-stream\r\n"));
  EXPECT_NE(again.read([](const std::string& s) { return s.find("event: hello") != std::string::npos; }).find("event: hello"),
            std::string::npos);
}

// Publishes frames and lines as a run would, until `done` (or 30 s).
void publish_until(web::Feed& feed, const std::function<bool()>& done) {
  std::string line(100, 'v');
  line += "\r\n";
  uint64_t n = 0;
  eventually([&] {
    ++n;
    sim::PanelImage image;
    std::memset(image.bytes, static_cast<int>(n & 0xFF), sizeof(image.bytes));
    feed.frame(image, 0xCF, n, n);
    feed_text(feed, line, n);
    return done();
  });
}

// A tab that stops reading falls behind by what it has not taken: dropped, and its place free.
TEST_F(WebServer, AStreamThatStopsReadingIsDroppedAndFreesItsPlace) {
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Raw>(server->port(), 4096));
    stalled.back()->send(head("GET " + with_token("/events") + " HTTP/1.1"));
  }
  ASSERT_TRUE(eventually([&] { return server->watchers() == 3; }));
  // Far more than the stalled sockets can take; the publishing side never waits for them.
  publish_until(server->feed(), [&] { return server->watchers() == 0; });
  EXPECT_EQ(server->watchers(), 0u) << "a stalled stream is still open";
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; })) << server->connections();
  // Another tab gets in, and gets the newest frame.
  Raw late(server->port());
  late.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  ASSERT_TRUE(eventually([&] { return server->watchers() == 1; }));
  server->feed().frame(picture(3), 0xCF, 1, 99999);
  EXPECT_TRUE(has_frame(late.read([](const std::string& s) { return has_frame(s, 99999); }), 99999));
}

// At the end every connection goes at once, a stalled stream's and a half-sent request's too
// (the stalled one is kept here, however long it lags, so that it is still open at the end).
TEST_F(WebServer, StoppingClosesEveryClientAtOnce) {
  server.reset();
  start(128, seconds(120), seconds(120));
  Raw stalled(server->port(), 4096), reading(server->port()), half(server->port());
  stalled.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  reading.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  half.send("GET / HTTP/1.1\r\nHost: ");
  ASSERT_TRUE(eventually([&] { return server->watchers() == 2 && server->connections() == 3; }));
  // Frames until the reading tab has had 150 of them (some 200 KB): far more than the stalled
  // one's socket holds.
  const auto frames = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("event: frame"); at != std::string::npos; at = s.find("event: frame", at + 1)) ++n;
    return n;
  };
  std::atomic<bool> had_enough{false};
  std::string seen;
  std::thread reader([&] {
    seen = reading.read([&](const std::string& s) { return frames(s) >= 150; });
    had_enough = true;
  });
  publish_until(server->feed(), [&] { return had_enough.load(); });
  reader.join();
  ASSERT_GE(frames(seen), 150u);
  ASSERT_EQ(server->watchers(), 2u);
  web::RunStatus end;
  end.ended = true;
  server->feed().status(end);
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    server->stop();
    stopped = true;
  });
  // Bounded well above the half second the streams have for their last words.
  const bool in_time = eventually([&] { return stopped.load(); }, seconds(20));
  stopping.join();
  EXPECT_TRUE(in_time) << "the stop waited for a client";
  const std::string last = reading.read([](const std::string&) { return false; }, seconds(20));
  EXPECT_NE(last.find("\"ended\":true"), std::string::npos) << "a reading tab is told the run ended";
  for (Raw* c : {&stalled, &reading, &half}) EXPECT_TRUE(c->closed_by_server(seconds(20)));
}

// The owner's tab is served while 64 strangers' connections press on the server: 32 send their
// heads a byte at a time, 32 send tokenless requests as fast as they are answered. The
// owner's page, a control and a stream's greeting all come while the 64 are still connected
// (the deadline is set long here, so that none of the slow ones is cut off meanwhile). How
// fast the owner is served is measured by bench/web_bench.cpp.
TEST_F(WebServer, TheOwnersTabIsServedWhileSixtyFourStrangersPress) {
  server.reset();
  start(128, seconds(120));
  const int port = server->port();
  std::atomic<bool> over{false};
  std::atomic<int> slow_open{0}, flooding_open{0};
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < 32; ++i)
    strangers.emplace_back([&] {
      Raw raw(port);
      if (!raw.connected() || !raw.send("GET / HTTP/1.1\r\nX-Slow: ")) return;
      ++slow_open;
      while (!over && raw.send("s", seconds(1))) std::this_thread::sleep_for(milliseconds(50));  // its pace
      if (!over) --slow_open;
    });
  for (int i = 0; i < 32; ++i)
    strangers.emplace_back([&] {
      Raw raw(port);
      if (!raw.connected()) return;
      ++flooding_open;
      while (!over && raw.send(head("GET /events HTTP/1.1")) && status_of(raw.answer()) == 403) ++refused;
      if (!over) --flooding_open;
    });
  const auto stop_strangers = [&] {
    over = true;
    for (std::thread& t : strangers) t.join();
  };
  if (!eventually([&] { return slow_open == 32 && flooding_open == 32 && refused > 500; })) {
    stop_strangers();
    FAIL() << "the strangers did not all get going";
  }
  const uint64_t refused_before = refused;
  auto page = client->Get(with_token("/").c_str());
  auto control = post(with_token("/input"), R"({"kind":"const","volts":1.2})");
  Raw tab(port);
  tab.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  const std::string greeting = tab.read([](const std::string& s) { return s.find("event: hello") != std::string::npos; });
  const int slow = slow_open, flooding = flooding_open;
  const uint64_t refused_meanwhile = refused - refused_before;
  stop_strangers();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->status, 204);
  EXPECT_NE(greeting.find("event: hello"), std::string::npos);
  EXPECT_EQ(slow, 32) << "a slow stranger was cut off before the owner was served";
  EXPECT_EQ(flooding, 32) << "a flooding stranger's connection ended before the owner was served";
  EXPECT_GT(refused_meanwhile, 0u) << "the flood was not going on while the owner was served";
}

// A stream with nothing to send waits aside until there is news; the stop ends it all the same.
TEST_F(WebServer, StoppingEndsAStreamThatWaitsForNews) {
  Raw tab(server->port());
  tab.send(head("GET " + with_token("/events") + " HTTP/1.1"));
  ASSERT_NE(tab.read([](const std::string& s) { return s.find("event: hello") != std::string::npos; }).find("hello"),
            std::string::npos);
  server->stop();
  EXPECT_TRUE(tab.closed_by_server(seconds(20)));
  EXPECT_EQ(server->watchers(), 0u);
}

TEST_F(WebServer, APortInUseIsRefusedNamingIt) {
  web::Settings again;
  again.port = server->port();
  web::Server second(again, recording_link(recorded));
  try {
    second.start();
    ADD_FAILURE() << "a second server on port " << server->port();
  } catch (const sim::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("port " + std::to_string(server->port()) + " is in use"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(client->Get(with_token("/").c_str())->status, 200) << "the first one still serves";
}

TEST(WebServerOnEveryAddress, WarnsThatOtherMachinesCanReachItAndGivesThemAnAddress) {
  Recorded recorded;
  web::Settings settings = web::parse_listen_address("0.0.0.0:0");
  web::Server server(settings, recording_link(recorded));
  server.start();
  const std::vector<std::string> notices = server.notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_NE(notices[0].find("warning"), std::string::npos);
  EXPECT_NE(notices[0].find("other machines can reach it, over plain HTTP"), std::string::npos) << notices[0];
  EXPECT_EQ(notices[1], "web view on " + server.url());
  EXPECT_EQ(notices[2].find("web view from other machines"), 0u) << notices[2];
  // Where this machine has an address for others, the address given works, its Host included.
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(notices[2], m, std::regex(R"(http://(\d+\.\d+\.\d+\.\d+):(\d+)/\?t=([0-9a-f]{32})$)"));
    return m;
  }();
  if (found.empty()) GTEST_SKIP() << "this machine has no address other machines could reach";
  httplib::Client other(found[1].str(), std::stoi(found[2]));
  auto page = other.Get(("/?t=" + found[3].str()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// ---- a run with its web view --------------------------------------------------------------

// voltmon-sim with a web view, its files in a scratch folder of its own ("@/NAME" in `args`);
// killed if it outlives the test.
class WebRun {
 public:
  explicit WebRun(std::vector<std::string> args) {
    const char* tmp = std::getenv("TEST_TMPDIR");
    dir_ = std::string(tmp ? tmp : "/tmp/") + "web-run-" + std::to_string(getpid()) + "-" + std::to_string(++runs_);
    std::filesystem::create_directories(dir_);
    for (std::string& a : args)
      if (a.rfind("@/", 0) == 0) a = dir_ + a.substr(1);
    args.insert(args.begin(), VOLTMON_SIM_PATH);
    process_ = std::make_unique<sim::Process>(args, dir_ + "/out.txt", dir_ + "/err.txt");
    waiter_ = std::thread([this] {
      status_ = process_->wait();
      ended_ = true;
    });
  }
  ~WebRun() {
    if (!ended_) process_->signal(SIGKILL);
    waiter_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  // The port and token it printed, once it has.
  bool address(int& port, std::string& token) {
    std::smatch m;
    std::string err;  // (what m points into)
    const bool found = eventually([&] {
      err = test_files::read(dir_ + "/err.txt");
      return std::regex_search(err, m, std::regex(R"(web view on http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n)"));
    });
    if (found) port = std::stoi(m[1]), token = m[2];
    return found;
  }
  // Its exit status once it has ended within `most`, else -1.
  int ended_within(milliseconds most) { return eventually([&] { return ended_.load(); }, most) ? status_.load() : -1; }

 private:
  static inline int runs_ = 0;
  std::string dir_;
  std::unique_ptr<sim::Process> process_;
  std::thread waiter_;
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{-1};
};

// A tab that sends the input as fast as the server answers leaves the run with at most a
// step of each control per 10 ms of virtual time, the latest value kept: while the run is
// paused, a thousand of them become one.
TEST(WebRunControls, ControlsFasterThanVirtualTimeAreCoalesced) {
  WebRun run({"--web", "0", "--seconds", "3", "--input", "const:0", "--serial", "/dev/null", "--quiet", "--json",
              "@/run.json"});
  int port = 0;
  std::string token;
  ASSERT_TRUE(run.address(port, token)) << test_files::read(run.dir() + "/err.txt");
  httplib::Client tab("127.0.0.1", port);
  tab.set_read_timeout(30, 0);
  const std::string q = "?t=" + token;
  const auto input = [&](double volts) {
    auto res = tab.Post(("/input" + q).c_str(), "{\"kind\":\"const\",\"volts\":" + nlohmann::json(volts).dump() + "}",
                        "application/json");
    return res ? res->status : -1;
  };
  ASSERT_EQ(tab.Post(("/pause" + q).c_str(), "{}", "application/json")->status, 204);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(input(i / 1000.0), 204) << i;
  ASSERT_EQ(input(1.234), 204);
  ASSERT_EQ(tab.Post(("/resume" + q).c_str(), "{}", "application/json")->status, 204);
  Raw status(port);
  status.send("GET /events" + q + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  const auto applied = [](const std::string& s) { return s.find("\"input\":\"const:1.234\"") != std::string::npos; };
  ASSERT_TRUE(applied(status.read(applied))) << "the latest input sent while paused never reached the run";
  // Then a flood while virtual time passes, until the run ends.
  size_t sent = 0;
  while (input((sent % 330) / 100.0) == 204) ++sent;
  ASSERT_EQ(run.ended_within(seconds(60)), 0);
  const nlohmann::json summary = nlohmann::json::parse(test_files::read(run.dir() + "/run.json"));
  std::vector<std::string> inputs;
  for (const auto& step : summary["runs"][0]["steps"])
    if (step.value("command", false) && step["step"].get<std::string>().rfind("set-input: ", 0) == 0)
      inputs.push_back(step["step"]);
  const auto paused_batch = std::find(inputs.begin(), inputs.end(), "set-input: const:1.234");
  ASSERT_NE(paused_batch, inputs.end());
  EXPECT_LE(paused_batch - inputs.begin(), 2) << "the thousand inputs sent while paused became more than one step";
  EXPECT_LE(inputs.size(), 3u + 300u) << "more than one input step per 10 ms of the 3 s run (" << sent << " sent)";
}

// Neither a stalled tab nor a client sending its request a byte at a time holds up the end:
// the run ends when its time is up, and the program exits.
TEST(WebRunControls, ARunWithStalledClientsEndsWhenItsTimeIsUp) {
  WebRun run({"--web", "0", "--seconds", "2", "--serial", "/dev/null", "--quiet"});
  int port = 0;
  std::string token;
  ASSERT_TRUE(run.address(port, token)) << test_files::read(run.dir() + "/err.txt");
  Raw stalled(port, 4096), slow(port);
  stalled.send("GET /events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  slow.send("GET / HTTP/1.1\r\n");
  std::atomic<bool> over{false};
  std::thread trickle([&] {
    while (!over && slow.send("x", seconds(1))) std::this_thread::sleep_for(milliseconds(50));  // its pace
  });
  // Two seconds of the run, the program's end and its server's last half second: well within.
  const int status = run.ended_within(seconds(30));
  over = true;
  trickle.join();
  EXPECT_EQ(status, 0) << "the run did not end while its clients stalled";
  EXPECT_TRUE(stalled.closed_by_server(seconds(5)));
}

}  // namespace
