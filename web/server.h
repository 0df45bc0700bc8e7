// The board in a browser: a small HTTP server that serves the page (embedded in the program),
// streams the panel's frames, the serial lines and the run's status to every open tab as
// server-sent events, and takes the page's controls as POST requests.
//
// Only a browser that was given the run's token may watch or drive the run: every stream and
// control request carries it (?t=...), and a request sent by a page of another origin is
// refused whatever it carries. The server runs on threads of its own and reaches the run only
// through the feed (what the simulation publishes) and the run link (commands it queues).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "capture/image.h"
#include "web/command.h"
#include "web/feed.h"

namespace web {

namespace http {
class Server;
}

struct Settings {
  std::string address = "127.0.0.1";  // an IP address; "localhost" is 127.0.0.1
  int port = 0;                       // 0: any free port (see Server::port())
  sim::Look look;                     // the panel's look on the page's canvas
  size_t max_watchers = 16;           // open event streams at once; more are refused (503)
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

  // Binds the address and serves from a thread of its own. Throws sim::UsageError when the
  // address cannot be had (in use, not this machine's).
  void start();
  // Ends every stream and the server; waits for its threads. Also done by the destructor.
  void stop();

  Feed& feed() { return feed_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The page's address with the token: http://127.0.0.1:PORT/?t=TOKEN
  std::string url() const;
  size_t watchers() const;

 private:
  struct Watchers;
  void routes();

  Settings settings_;
  RunLink link_;
  std::string token_;
  Feed feed_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<Watchers> watchers_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace web
