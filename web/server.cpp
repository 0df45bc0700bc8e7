// The web view's HTTP server: its routes, checks and event streams.
#include "web/server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "sim/error.h"
#include "web/assets.h"
#include "web/http.h"
#include "web/token.h"

namespace web {

namespace {

constexpr auto kStreamPeriod = std::chrono::milliseconds(16);  // about one browser refresh
constexpr auto kHeartbeat = std::chrono::seconds(10);          // a comment on a quiet stream finds a gone tab
constexpr size_t kLongestBody = 4096;
constexpr time_t kWriteTimeoutSeconds = 1;  // a tab that takes nothing this long is dropped (and Ctrl-C waits no longer)

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1 || inet_pton(AF_INET, text.c_str(), buffer) == 1;
}

void refuse(http::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// A request sent on behalf of a page of another origin. Browsers name the sending page's
// origin on every cross-origin request (and on same-origin ones that change something), and
// tell what kind of site sent it; a request with neither comes from a program, not a page.
bool from_another_origin(const http::Request& req) {
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + req.get_header_value("Host"))
    return true;
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  return false;
}

// The route pattern that matches `path` and nothing else ("/app.js" alone would match
// "/appxjs" too).
std::string exactly(const std::string& path) {
  std::string pattern;
  for (char c : path) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

const char* kind_name(Command::Kind kind) { return command_path(kind) + 1; }

// The first event of every stream: how to lay out the panel, and the controls this run has.
std::string hello_event(const sim::Look& look, const std::set<Command::Kind>& offered) {
  std::string out = "retry: 1000\n\nevent: hello\ndata: {\"scale\":" + std::to_string(look.scale) +
                    ",\"gap\":" + std::to_string(look.gap) + ",\"controls\":[";
  bool first = true;
  for (Command::Kind kind : offered) {
    out += std::string(first ? "" : ",") + "\"" + kind_name(kind) + "\"";
    first = false;
  }
  return out + "]}\n\n";
}

}  // namespace

Settings parse_listen_address(const std::string& text) {
  Settings settings;
  const std::string what = "--web '" + text + "'";
  std::string address, port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw sim::UsageError(what + ": expected [IPV6-ADDRESS]:PORT");
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string::npos)
      throw sim::UsageError(what + ": an IPv6 address goes in brackets, as [::1]:8080");
    if (address.empty()) throw sim::UsageError(what + ": empty address before ':'");
  }
  if (!address.empty()) {
    if (address == "localhost")
      address = "127.0.0.1";
    else if (!is_ip_address(address))
      throw sim::UsageError(what + ": '" + address + "' is not an IP address (or localhost)");
    settings.address = address;
  }
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || port[0] == '-' || port[0] == '+' || errno != 0 || *end != '\0' || number > 65535)
    throw sim::UsageError(what + ": expected a port number 0..65535 (0: any free port)");
  settings.port = static_cast<int>(number);
  return settings;
}

// The open event streams, counted so that watchers cannot take every server thread.
struct Server::Watchers {
  std::mutex mutex;
  std::condition_variable gone;
  size_t open = 0;
  bool join(size_t most) {
    std::lock_guard<std::mutex> lock(mutex);
    if (open >= most) return false;
    ++open;
    return true;
  }
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --open;
    }
    gone.notify_all();
  }
  // Waits until no stream is open, or `most` has passed.
  void wait_all_gone(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex);
    gone.wait_for(lock, most, [this] { return open == 0; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return open;
  }
};

Server::Server(Settings settings, RunLink link)
    : settings_(std::move(settings)),
      link_(std::move(link)),
      token_(make_token()),
      http_(http::make_server()),
      watchers_(std::make_shared<Watchers>()) {
  routes();
}

Server::~Server() { stop(); }

size_t Server::watchers() const { return watchers_->count(); }

std::string Server::url() const {
  std::string host = settings_.address;
  // A server on every address is reached on this machine through the loopback one.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_) + "/?t=" + token_;
}

void Server::routes() {
  http::Server& server = *http_;
  // Every stream holds a thread for as long as it is open: room for the most watchers, and
  // for the page's own requests beside them.
  const size_t threads = settings_.max_watchers + 8;
  server.set_thread_count(threads);
  server.set_payload_max_length(kLongestBody);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(1);  // an idle tab's connection does not hold up the end of the run
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},  // the page's address holds the token
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });

  // Checks before any route: the origin always, the token for everything but the page's
  // script and style (which hold nothing of the run).
  server.set_pre_routing_handler([this](const http::Request& req, http::Response& res) {
    if (from_another_origin(req)) {
      refuse(res, 403, "refused: the request comes from a page of another origin");
      return true;
    }
    const bool public_asset = req.method == "GET" && req.path != "/" && find_asset(req.path);
    if (!public_asset && !same_token(req.get_param_value("t"), token_)) {
      refuse(res, 403,
             req.has_param("t") ? "refused: wrong token; open the address voltmon-sim printed at start-up"
                                : "refused: no token; open the address voltmon-sim printed at start-up");
      return true;
    }
    return false;
  });

  for (const char* path : {"/", "/app.js", "/style.css"}) {
    const Asset* asset = find_asset(path);
    server.Get(exactly(path), [asset](const http::Request&, http::Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    });
  }

  server.Get("/events", [this](const http::Request&, http::Response& res) {
    if (!watchers_->join(settings_.max_watchers)) {
      refuse(res, 503, "refused: " + std::to_string(settings_.max_watchers) + " tabs are watching already");
      return;
    }
    // What a stream keeps from one write to the next.
    struct Stream {
      Feed::Cursor cursor;
      std::chrono::steady_clock::time_point quiet_since;
    };
    auto stream = std::make_shared<Stream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t offset, http::DataSink& sink) {
          std::string out;
          bool open = true;
          if (offset == 0)
            out = hello_event(settings_.look, link_.offered);  // nothing sent yet: the greeting, at once
          else
            open = feed_.wait(kStreamPeriod);
          out += encode_events(feed_.take(stream->cursor), settings_.look);
          const auto now = std::chrono::steady_clock::now();
          if (!out.empty())
            stream->quiet_since = now;
          else if (now - stream->quiet_since >= kHeartbeat)
            out = ": still here\n\n", stream->quiet_since = now;
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (!open) sink.done();
          return true;
        },
        [watchers = watchers_](bool) { watchers->leave(); });
  });

  server.Post(R"(/[a-z0-9-]+)", [this](const http::Request& req, http::Response& res) {
    Command::Kind kind;
    if (!command_kind(req.path, kind)) return refuse(res, 404, "no control " + req.path);
    if (!link_.offered.count(kind)) return refuse(res, 404, std::string("this run has no ") + kind_name(kind) + " control");
    const std::string type = req.get_header_value("Content-Type");
    if (type.compare(0, 16, "application/json") != 0)
      return refuse(res, 415, "controls take a JSON body (Content-Type: application/json)");
    Command command;
    try {
      command = parse_command(kind, req.body);
    } catch (const BadRequest& e) {
      return refuse(res, 400, std::string(kind_name(kind)) + ": " + e.what());
    }
    const std::string refused = link_.post(command);
    if (!refused.empty()) return refuse(res, 409, std::string(kind_name(kind)) + ": " + refused);
    res.status = 204;
  });
}

void Server::start() {
  const std::string where = "--web " + settings_.address + ":" + std::to_string(settings_.port);
  errno = 0;
  if (settings_.port == 0) {
    port_ = http_->bind_to_any_port(settings_.address);
    if (port_ <= 0) port_ = 0;
  } else if (http_->bind_to_port(settings_.address, settings_.port)) {
    port_ = settings_.port;
  }
  if (port_ == 0)
    throw sim::UsageError(where + ": cannot listen there" + (errno ? std::string(": ") + std::strerror(errno) : ""));
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // Until it listens, stopping it would not reach its accept.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  feed_.close();
  if (thread_.joinable()) {
    // Every stream sends what the feed holds last (the run's end among it) and ends by itself;
    // the server stopped first would cut off a stream between two of its writes. A tab that
    // takes nothing is dropped within the write timeout.
    watchers_->wait_all_gone(std::chrono::seconds(kWriteTimeoutSeconds + 1));
    http_->stop();
    thread_.join();
  }
}

}  // namespace web
