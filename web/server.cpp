// The web view's HTTP server: its routes, checks and event streams.
#include "web/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr auto kHeartbeat = std::chrono::seconds(5);  // a comment on a quiet stream finds a gone tab
// What one tab is handed, however fast the run goes and the tab takes it: news at most every
// 25 ms, and of the lines since the last, the newest 256 or so (the page shows fewer; the rest
// is counted as lost, which the page says). A paced run stays far below that. (A tab's first
// news holds all the lines kept for it.)
constexpr auto kNewsEvery = std::chrono::milliseconds(25);
constexpr size_t kLinesANews = 256;
constexpr size_t kLongestBody = 4096;
// At the end, how long the streams have to send what the feed holds last before every
// connection is closed.
constexpr auto kLastWordsMost = std::chrono::milliseconds(500);

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET6, text.c_str(), buffer) == 1 || inet_pton(AF_INET, text.c_str(), buffer) == 1;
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


namespace {

// Whether the Host header names the address the client reached (or localhost, on loopback).
// Anything else is a page of another name pointed at this address, or a client that reached
// the view by a name nobody gave it.
bool names_this_view(const http::Request& req) {
  if (req.headers.count("Host") != 1) return false;
  std::string host = req.get_header_value("Host");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty() || req.reached.empty()) return false;
  const std::string port = req.reached.substr(req.reached.rfind(':'));  // ":8080"
  // A Host without a port names port 80.
  if (host.back() != ']' && host.find(':') == std::string::npos) host += ":80";
  if (host.back() == ']') host += ":80";
  return host == req.reached || (req.reached_loopback && host == "localhost" + port);
}

http::Response text(int status, const std::string& why) {
  http::Response res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = why + "\n";
  return res;
}

bool is_loopback(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_any(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// An address of this machine that another one could reach it on: the first IPv4 address of
// an interface that is up and not loopback, else the first such IPv6 one that is not
// link-local (those need a zone). "" when there is none.
std::string address_for_others(bool ipv6_too) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string v4, v6;
  for (const ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char name[INET6_ADDRSTRLEN] = "";
    if (a->ifa_addr->sa_family == AF_INET && v4.empty()) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, name, sizeof(name));
      v4 = name;
    } else if (a->ifa_addr->sa_family == AF_INET6 && v6.empty() && ipv6_too) {
      const in6_addr& addr = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&addr)) continue;
      inet_ntop(AF_INET6, &addr, name, sizeof(name));
      v6 = std::string("[") + name + "]";
    }
  }
  freeifaddrs(all);
  return !v4.empty() ? v4 : v6;
}

std::string in_url(const std::string& address) { return address.find(':') != std::string::npos ? "[" + address + "]" : address; }

// The listening socket, bound and listening, or a usage error naming the address and why.
int listen_on(const std::string& address, int port, int& bound_port) {
  const std::string where = "--web " + in_url(address) + ":" + std::to_string(port);
  sockaddr_storage storage = {};
  socklen_t length;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw sim::UsageError(where + ": not an IP address");
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw sim::UsageError(where + ": not an IP address");
    length = sizeof(*a);
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sim::UsageError(where + ": cannot make a socket: " + std::strerror(errno));
  // A port left in TIME_WAIT by an earlier run may be had again; one another program listens
  // on may not (and no SO_REUSEPORT: the port is this run's alone).
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 128) != 0) {
    const int error = errno;
    close(fd);
    if (error == EADDRINUSE)
      throw sim::UsageError(where + ": port " + std::to_string(port) + " is in use (another program listens on it)");
    if (error == EADDRNOTAVAIL) throw sim::UsageError(where + ": " + address + " is not an address of this machine");
    if (error == EACCES)
      throw sim::UsageError(where + ": port " + std::to_string(port) + " needs privileges (take one from 1024 up)");
    throw sim::UsageError(where + ": cannot listen there: " + std::strerror(error));
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

}  // namespace

// The open event streams, counted so that a stranger's connections cannot take their places.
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

// One tab's event stream: the greeting, then whatever the feed has that the tab has not had,
// each time the tab has taken the last of it; the feed's last news once it is closed.
class Server::EventStream : public http::Stream {
 public:
  EventStream(Server& server, std::shared_ptr<Watchers> watchers)
      : server_(server), watchers_(std::move(watchers)), quiet_since_(std::chrono::steady_clock::now()) {}
  Pull pull(std::string& out) override {
    if (!greeted_) {
      greeted_ = true;
      out = hello_event(server_.settings_.look, server_.link_.offered);
    }
    const bool open = server_.feed_.wait(std::chrono::milliseconds(0));
    const auto now = std::chrono::steady_clock::now();
    if (open && out.empty() && now - news_at_ < kNewsEvery) return Pull::later;
    // A tab's first news holds every line kept (the run's first lines among them, when it came
    // early enough); from then on what came since, bounded.
    const size_t most_lines = cursor_.started ? kLinesANews : SIZE_MAX;
    out += encode_events(server_.feed_.take(cursor_, most_lines), server_.settings_.look);
    if (!out.empty())
      quiet_since_ = now, news_at_ = now;
    else if (now - quiet_since_ >= kHeartbeat)
      out = ": still here\n\n", quiet_since_ = now;
    if (!open) return Pull::end;
    return out.empty() ? Pull::later : Pull::bytes;
  }
  void closed() override { watchers_->leave(); }

 private:
  Server& server_;
  std::shared_ptr<Watchers> watchers_;
  Feed::Cursor cursor_;
  bool greeted_ = false;
  std::chrono::steady_clock::time_point quiet_since_;
  std::chrono::steady_clock::time_point news_at_;  // when the last news went
};

Server::Server(Settings settings, RunLink link)
    : settings_(std::move(settings)), link_(std::move(link)), token_(make_token()), watchers_(std::make_shared<Watchers>()) {}

Server::~Server() { stop(); }

size_t Server::watchers() const { return watchers_->count(); }

size_t Server::connections() const { return http_ ? http_->counts().connections : 0; }

std::string Server::url() const {
  std::string host = settings_.address;
  // A server on every address is reached on this machine through the loopback one.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + in_url(host) + ":" + std::to_string(port_) + "/?t=" + token_;
}

std::vector<std::string> Server::notices() const {
  const std::string& address = settings_.address;
  if (is_loopback(address)) return {"web view on " + url()};
  std::vector<std::string> lines = {
      "warning: the web view listens on " + (is_any(address) ? "every address of this machine" : in_url(address)) +
      ": other machines can reach it, over plain HTTP (unencrypted); whoever sees its address can watch and drive "
      "the run"};
  if (!is_any(address)) {
    lines.push_back("web view on " + url());
    return lines;
  }
  lines.push_back("web view on " + url());
  const std::string others = address_for_others(address == "::");
  lines.push_back(others.empty() ? "web view from other machines: this machine has no address they could reach now"
                                 : "web view from other machines on http://" + others + ":" + std::to_string(port_) +
                                       "/?t=" + token_);
  return lines;
}

http::Response Server::answer(const http::Request& req) {
  if (!names_this_view(req))
    return text(403, "refused: the Host header must name the address the web view listens on (" + req.reached +
                         (req.reached_loopback ? ", or localhost" : "") + ")");
  if (from_another_origin(req)) return text(403, "refused: the request comes from a page of another origin");
  // The token for everything but the page's script and style (which hold nothing of the run).
  const bool public_asset = req.method == "GET" && req.path != "/" && find_asset(req.path);
  if (!public_asset && !same_token(req.get_param_value("t"), token_))
    return text(403, req.has_param("t") ? "refused: wrong token; open the address voltmon-sim printed at start-up"
                                        : "refused: no token; open the address voltmon-sim printed at start-up");
  if (req.method == "GET" || req.method == "HEAD") {
    if (req.path == "/events") return events(req);
    if (const Asset* asset = find_asset(req.path)) {
      http::Response res;
      res.content_type = asset->type;
      res.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
      return res;
    }
    return text(404, "nothing at " + req.path);
  }
  if (req.method == "POST") return control(req);
  return text(405, "the web view takes GET and POST, not " + req.method);
}

http::Response Server::events(const http::Request& req) {
  if (!watchers_->join(settings_.max_watchers)) {
    const std::string why = std::to_string(settings_.max_watchers) +
                            " tabs are watching this run already; close one of them, and this one connects by itself";
    // A tab's EventSource cannot read the body of a refusal, only events: it is told in one.
    if (req.get_header_value("Accept").find("text/event-stream") == std::string::npos)
      return text(503, "refused: " + why);
    http::Response res;
    res.content_type = "text/event-stream";
    res.body = "retry: 5000\n\nevent: refused\ndata: {\"reason\":\"" + why + "\"}\n\n";
    return res;
  }
  http::Response res;
  res.content_type = "text/event-stream";
  res.stream = std::make_shared<EventStream>(*this, watchers_);
  return res;
}

http::Response Server::control(const http::Request& req) {
  Command::Kind kind;
  if (!command_kind(req.path, kind)) return text(404, "no control " + req.path);
  if (!link_.offered.count(kind)) return text(404, std::string("this run has no ") + kind_name(kind) + " control");
  const std::string type = req.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0)
    return text(415, "controls take a JSON body (Content-Type: application/json)");
  Command command;
  try {
    command = parse_command(kind, req.body);
  } catch (const BadRequest& e) {
    return text(400, std::string(kind_name(kind)) + ": " + e.what());
  }
  const std::string refused = link_.post(command);
  if (!refused.empty()) return text(409, std::string(kind_name(kind)) + ": " + refused);
  http::Response res;
  res.status = 204;
  return res;
}

void Server::start() {
  http::Config config;
  config.listen_fd = listen_on(settings_.address, settings_.port, port_);
  config.limits.streams = settings_.max_watchers;
  config.limits.connections = settings_.max_connections;
  config.limits.request_deadline = settings_.request_deadline;
  config.limits.stream_lag = settings_.stream_lag;
  config.limits.body_bytes = kLongestBody;
  config.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},  // the page's address holds the token
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  };
  config.handler = [this](const http::Request& req) { return answer(req); };
  try {
    http_ = http::serve(std::move(config));
  } catch (...) {
    port_ = 0;
    throw;
  }
}

void Server::stop() {
  feed_.close();
  if (!http_) return;
  // Every stream sends what the feed holds last (the run's end among it) and ends by itself,
  // if its tab takes it; then every connection is closed at once.
  watchers_->wait_all_gone(kLastWordsMost);
  http_->stop();
  http_.reset();
}

}  // namespace web
