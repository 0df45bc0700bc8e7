// What the web view asks of an HTTP server: one handler for every complete request, streamed
// responses that are asked for their bytes when the client can take them, and bounds on what
// any client can make the server hold. The server itself (libmicrohttpd, and the TLS stack
// that library brings along whenever it is loaded) lives in a module of its own,
// voltmon-web.so beside the board library, loaded the first time a web view is made: a run
// without --web never loads it and pays nothing for it.
//
// The listening socket is bound by the caller (so that a port in use is told before the run)
// and handed over; the module accepts on it, and keeps every connection to the limits below.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web::http {

// Header names compare without regard to case, as HTTP has it.
struct CaseBlind {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
      return std::tolower(x) < std::tolower(y);
    });
  }
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string, CaseBlind> headers;
  std::multimap<std::string, std::string> params;  // of the query string
  // The address and port the client connected to, as a Host header names them
  // ("127.0.0.1:8080", "[::1]:8080"), and whether that address is a loopback one.
  std::string reached;
  bool reached_loopback = false;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  // The first value of the header, "" without it.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) != 0; }
  std::string get_param_value(const std::string& name) const;
};

// A response sent as it is made: asked for more whenever the client has taken what it had.
class Stream {
 public:
  enum class Pull {
    bytes,  // `out` holds the next bytes
    later,  // nothing yet: asked again at the next tick
    end,    // the stream is over (after any bytes it gave before)
  };
  virtual ~Stream() = default;
  virtual Pull pull(std::string& out) = 0;
  // The connection is gone (the stream ended, the client left or was dropped); called once.
  virtual void closed() {}
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::shared_ptr<Stream> stream;  // instead of a body: sent chunked until it ends
  // Whether the answer should close the connection (a refused request that may have
  // left bytes unread behind it).
  bool close = false;
};

// Bounds on what a client can make the server hold.
struct Limits {
  // The request line and headers together, in bytes (more: 431), and the number of headers
  // (more: 431).
  size_t head_bytes = 8192;
  size_t header_count = 64;
  // A body, whatever its framing (Content-Length, chunked): more is refused (413).
  size_t body_bytes = 4096;
  // From the connection's start, or the end of its previous answer, to the whole request
  // received: a client slower than this is cut off (also an idle kept-alive connection).
  std::chrono::milliseconds request_deadline{2000};
  // Connections that are not streams, at once: more are answered 503 and closed at once.
  size_t connections = 128;
  // Streams at once (counted apart from the connections above, so that strangers cannot take
  // their places); the handler decides who may open one.
  size_t streams = 16;
  // A stream that has not taken what it was given for this long is dropped.
  std::chrono::milliseconds stream_lag{1000};
  // How often suspended streams are asked again for news.
  std::chrono::milliseconds tick{16};
  // The kernel's send buffer of each connection: kept small, so that the bytes a client has
  // not read wait in the stream (and count against its lag), not in the kernel.
  int send_buffer = 16384;
};

struct Config {
  int listen_fd = -1;  // bound and listening; the server owns it from now on
  Limits limits;
  std::vector<std::pair<std::string, std::string>> headers;  // on every response
  std::function<Response(const Request&)> handler;             // called on the server's thread
};

// What the server has at the moment.
struct Counts {
  size_t connections = 0;  // all of them, streams included
  size_t streams = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual Counts counts() const = 0;
  // Closes every connection at once (a stream's last bytes sent if its socket takes them
  // straight away) and ends the server's threads. Also done by the destructor.
  virtual void stop() = 0;
};

// A server on `config.listen_fd` from the module (loaded at the first call). Throws
// std::runtime_error naming the module if it cannot be loaded, or what failed to start.
std::unique_ptr<Server> serve(Config config);

// The module's one entry point: a new server, or nullptr with `error` set.
using Serve = Server* (*)(Config& config, std::string& error);
constexpr const char* kServeSymbol = "voltmon_http_serve";

}  // namespace web::http
