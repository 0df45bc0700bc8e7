// The web view's server without a browser: the token and origin checks on every request, the
// checking of control requests, the fan-out of frames, lines and status to watchers (a stalled
// one included), and the events' content.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/image.h"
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

// A run link that records what it was given.
struct Recorded {
  std::mutex mutex;
  std::vector<Command> commands;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands.size();
  }
};

class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    web::RunLink link;
    link.offered = {Command::Kind::input, Command::Kind::host, Command::Kind::pause, Command::Kind::resume};
    link.post = [this](const Command& c) {
      std::lock_guard<std::mutex> lock(recorded.mutex);
      recorded.commands.push_back(c);
      return std::string();
    };
    web::Settings settings;
    settings.max_watchers = 3;
    server = std::make_unique<web::Server>(settings, link);
    server->start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(10, 0);
  }
  std::string with_token(const std::string& path) { return path + "?t=" + server->token(); }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client->Post(path.c_str(), headers, body, "application/json");
  }

  Recorded recorded;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(WebServer, PrintsItsAddressWithTheToken) {
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/?t=" + server->token());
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

// Reads an event stream on a thread of its own until `enough` says so.
class Watcher {
 public:
  Watcher(int port, const std::string& path, std::function<bool(const std::string&)> enough)
      : thread_([this, port, path, enough] {
          httplib::Client client("127.0.0.1", port);
          client.set_read_timeout(10, 0);
          auto res = client.Get(path.c_str(), [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(data, length);
            return !enough(text_);
          });
          status_ = res ? res->status : (res.error() == httplib::Error::Canceled ? 200 : -1);
        }) {}
  ~Watcher() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  int status() const { return status_; }

 private:
  std::mutex mutex_;
  std::string text_;
  std::atomic<int> status_{0};
  std::thread thread_;
};

bool has_frame(const std::string& stream, int number) {
  return stream.find("event: frame\ndata: {\"n\":" + std::to_string(number) + ",") != std::string::npos;
}

TEST_F(WebServer, EveryWatcherGetsHelloFramesLinesAndStatus) {
  const auto enough = [](const std::string& s) { return has_frame(s, 2) && s.find("event: status") != std::string::npos; };
  {
    Watcher a(server->port(), with_token("/events"), enough), b(server->port(), with_token("/events"), enough);
    feed_text(server->feed(), "line\r\n", 2);
    server->feed().frame(picture(1), 0xCF, 1, 1);
    while (server->watchers() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->feed().frame(picture(2), 0xCF, 3, 2);
    server->feed().status(web::RunStatus());
    a.join();
    b.join();
    for (Watcher* w : {&a, &b}) {
      const std::string text = w->text();
      EXPECT_EQ(text.rfind("retry: ", 0), 0u);
      const nlohmann::json hello = event_data(text, "hello");
      EXPECT_EQ(hello["scale"], 4);
      EXPECT_EQ(hello["controls"], nlohmann::json::parse(R"(["input","host","pause","resume"])"));
      EXPECT_TRUE(has_frame(text, 2));
      EXPECT_EQ(decode_base64(event_data(text, "serial")["lines"][0]["bytes"]), "line\r\n");
    }
  }
}

TEST_F(WebServer, MoreWatchersThanAllowedAreTurnedAway) {
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < 3; ++i)
    watchers.push_back(std::make_unique<Watcher>(server->port(), with_token("/events"),
                                                 [&](const std::string&) { return done.load(); }));
  while (server->watchers() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fourth = client->Get(with_token("/events").c_str());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 503);
  done = true;
  for (int i = 1; i <= 3; ++i) server->feed().frame(picture(i), 0xCF, static_cast<uint64_t>(i), static_cast<uint64_t>(i));
  watchers.clear();
}

// A client that opens the stream and then never reads: the server's writes to it fill the
// socket's buffers and block.
int stalled_client(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  return fd;
}

TEST_F(WebServer, AStalledWatcherHoldsUpNeitherTheRunNorTheOthers) {
  const int stalled = stalled_client(server->port(), with_token("/events"));
  ASSERT_GE(stalled, 0);
  while (server->watchers() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Far more than the stalled socket can take: the publishing side must never wait for it.
  constexpr int kFrames = 20000;
  std::string line(100, 'v');
  line += "\r\n";
  for (int i = 1; i <= kFrames; ++i) {
    sim::PanelImage image;
    std::memset(image.bytes, i & 0xFF, sizeof(image.bytes));
    server->feed().frame(image, 0xCF, static_cast<uint64_t>(i), static_cast<uint64_t>(i));
    feed_text(server->feed(), line, static_cast<uint64_t>(i));
    if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let its thread write
  }
  // Another tab still gets the newest frame.
  Watcher late(server->port(), with_token("/events"), [](const std::string& s) { return has_frame(s, kFrames); });
  late.join();
  EXPECT_TRUE(has_frame(late.text(), kFrames));
  close(stalled);
}

}  // namespace
