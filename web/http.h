// What the web view asks of an HTTP server: routes, a check before every route, a streamed
// response, and binding and listening. The server itself (cpp-httplib, and the TLS stack that
// library starts up whenever it is loaded) lives in a module of its own, voltmon-web.so beside
// the board library, loaded the first time a web view is made: a run without --web never
// loads it and pays nothing for it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ctime>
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

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  // The first value of the header, "" without it.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& name) const { return params.count(name) != 0; }
  std::string get_param_value(const std::string& name) const;
};

// Where a streamed response writes.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // False once the client has gone.
  virtual bool write(const char* data, size_t length) = 0;
  virtual void done() = 0;
};

struct Response {
  // Called until it returns false or calls done(); the offset is the bytes sent so far.
  using Provider = std::function<bool(size_t offset, DataSink& sink)>;
  using Releaser = std::function<void(bool success)>;

  int status = -1;  // -1: the server's own (200 for a route that answered)
  bool has_content = false;
  std::string body;
  std::string content_type;
  Provider provider;  // a chunked stream instead of a body
  Releaser releaser;

  void set_content(const std::string& content, const std::string& type) { set_content(content.data(), content.size(), type); }
  void set_content(const char* data, size_t length, const std::string& type) {
    body.assign(data, length);
    content_type = type;
    has_content = true;
  }
  void set_chunked_content_provider(const std::string& type, Provider stream, Releaser release) {
    content_type = type;
    provider = std::move(stream);
    releaser = std::move(release);
  }
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // True: the request is answered (the response as it stands), no route runs.
  using Check = std::function<bool(const Request&, Response&)>;

  virtual ~Server() = default;
  virtual void set_thread_count(size_t threads) = 0;
  virtual void set_payload_max_length(size_t bytes) = 0;
  virtual void set_write_timeout(time_t seconds, time_t microseconds) = 0;
  virtual void set_keep_alive_timeout(time_t seconds) = 0;
  virtual void set_default_headers(const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual void set_pre_routing_handler(Check check) = 0;
  virtual void Get(const std::string& pattern, Handler handler) = 0;
  virtual void Post(const std::string& pattern, Handler handler) = 0;
  // The port bound, or a value <= 0 (errno says why).
  virtual int bind_to_any_port(const std::string& address) = 0;
  virtual bool bind_to_port(const std::string& address, int port) = 0;
  virtual bool listen_after_bind() = 0;
  virtual bool is_running() const = 0;
  virtual void stop() = 0;
};

// A new server from the module (loaded at the first call; throws std::runtime_error naming the
// module if it cannot be loaded).
std::unique_ptr<Server> make_server();

// The module's one entry point.
using MakeServer = Server* (*)();
constexpr const char* kMakeServerSymbol = "voltmon_make_http_server";

}  // namespace web::http
