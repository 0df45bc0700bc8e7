// The board in a browser: a small HTTP server that serves the page (embedded in the program),
// streams the panel's frames, the serial lines and the run's status to every open tab as
// server-sent events, and takes the page's controls as POST requests.
//
// Only a browser that was given the run's token may watch or drive the run: every stream and
// control request carries it (?t=...), and a request sent by a page of another origin is
// refused whatever it carries, as is one whose Host header names another address than the
// one the view listens on (a page of another name that has been pointed at this address). The
// server runs on threads of its own and reaches the run only through the feed (what the
// simulation publishes) and the run link (commands it queues); what a client can make it hold
// is bounded (web/http.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/image.h"
#include "web/command.h"
#include "web/feed.h"

namespace web {

namespace http {
class Server;
struct Request;
struct Response;
}

struct Settings {
  std::string address = "127.0.0.1";  // an IP address; "localhost" is 127.0.0.1
  int port = 0;                       // 0: any free port (see Server::port())
  sim::Look look;                     // the panel's look on the page's canvas
  size_t max_watchers = 16;           // open event streams at once; more are told why they cannot
  size_t max_connections = 128;       // other connections at once (requests under way); more: 503
  // From a connection's start (or its previous answer) to its whole request; slower: cut off.
  std::chrono::milliseconds request_deadline{2000};
  // A stream that has not taken what it was given for this long is dropped.
  std::chrono::milliseconds stream_lag{1000};
};

// "[ADDR:]PORT" as --web takes it: "8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080".
// Throws sim::UsageError naming the fault.
Settings parse_listen_address(const std::string& text);

class Server {
 public:
  Server(Settings settings, RunLink link);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves from threads of its own. Throws sim::UsageError naming the
  // address and port when they cannot be had (in use, not this machine's, privileged).
  void start();
  // Every stream sends what the feed holds last (the run's end among it), then every
  // connection is closed at once, a stalled one too; waits for the server's threads. Also
  // done by the destructor.
  void stop();

  Feed& feed() { return feed_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The page's address with the token on this machine: http://127.0.0.1:PORT/?t=TOKEN
  std::string url() const;
  // What to tell whoever started the run, a line each: the address to open, and for an address
  // other machines can reach, a warning and an address that works from them.
  std::vector<std::string> notices() const;
  size_t watchers() const;
  // Open connections, streams among them.
  size_t connections() const;

 private:
  struct Watchers;
  class EventStream;
  http::Response answer(const http::Request& req);
  http::Response events(const http::Request& req);
  http::Response control(const http::Request& req);

  Settings settings_;
  RunLink link_;
  std::string token_;
  Feed feed_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<Watchers> watchers_;
  int port_ = 0;
};

}  // namespace web
