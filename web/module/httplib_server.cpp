// voltmon-web.so: the web view's HTTP server on cpp-httplib, behind the small interface of
// web/http.h. Loaded only by a run that has a web view; it exports its entry point alone.
#include <httplib.h>

#include "web/http.h"

namespace web::http {
namespace {

// Copies everything, so the result stays valid once the library's request is gone; a header or
// parameter sent twice keeps both entries, since the containers are multimaps.
Request request_of(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  r.body = req.body;
  for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
  for (const auto& [name, value] : req.params) r.params.emplace(name, value);
  return r;
}

// Holds only a reference to the library's sink, so it must not outlive the provider call it was
// made for.
class SinkOf : public DataSink {
 public:
  explicit SinkOf(httplib::DataSink& sink) : sink_(sink) {}
  bool write(const char* data, size_t length) override { return sink_.write(data, length); }
  void done() override { sink_.done(); }

 private:
  httplib::DataSink& sink_;
};

// What a handler set, onto the library's response.
void answer(Response& from, httplib::Response& res) {
  // A status of -1 means the handler set none, and the library's own choice stands; 404, say, is
  // copied as it is.
  if (from.status != -1) res.status = from.status;
  if (from.has_content) res.set_content(from.body, from.content_type);
  if (from.provider) {
    // The provider outlives this call, so it and its releaser are moved into the library's
    // response; `from` cannot be answered from twice.
    res.set_chunked_content_provider(
        from.content_type,
        [provider = std::move(from.provider)](size_t offset, httplib::DataSink& sink) {
          SinkOf out(sink);
          return provider(offset, out);
        },
        std::move(from.releaser));
  }
}

// Each request gets a fresh Response, but the one handler is shared by the pool's threads, so it
// must bear being called concurrently.
httplib::Server::Handler route(Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Response out;
    handler(request_of(req), out);
    answer(out, res);
  };
}

class HttplibServer : public Server {
 public:
  void set_thread_count(size_t threads) override {
    // The library calls this when it starts listening and deletes the pool itself. A connection
    // holds its worker while it is served, so a long stream takes one of the `threads` for as long
    // as it lasts.
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  void set_payload_max_length(size_t bytes) override { http_.set_payload_max_length(bytes); }
  void set_write_timeout(time_t seconds, time_t microseconds) override { http_.set_write_timeout(seconds, microseconds); }
  void set_keep_alive_timeout(time_t seconds) override { http_.set_keep_alive_timeout(seconds); }
  void set_default_headers(const std::vector<std::pair<std::string, std::string>>& headers) override {
    httplib::Headers all;
    for (const auto& [name, value] : headers) all.emplace(name, value);
    http_.set_default_headers(std::move(all));
  }
  void set_pre_routing_handler(Check check) override {
    http_.set_pre_routing_handler([check = std::move(check)](const httplib::Request& req, httplib::Response& res) {
      Response out;
      const bool handled = check(request_of(req), out);
      // Copied even when the check lets the request through: a status set here then stays unless
      // the route sets its own.
      answer(out, res);
      return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
    });
  }
  void Get(const std::string& pattern, Handler handler) override { http_.Get(pattern, route(std::move(handler))); }
  void Post(const std::string& pattern, Handler handler) override { http_.Post(pattern, route(std::move(handler))); }
  int bind_to_any_port(const std::string& address) override { return http_.bind_to_any_port(address); }
  bool bind_to_port(const std::string& address, int port) override { return http_.bind_to_port(address, port); }
  // Needs a successful bind first, and blocks its caller until stop() is called from another
  // thread.
  bool listen_after_bind() override { return http_.listen_after_bind(); }
  bool is_running() const override { return http_.is_running(); }
  void stop() override { http_.stop(); }

 private:
  httplib::Server http_;
};

}  // namespace
}  // namespace web::http

// C linkage keeps the name unmangled for a lookup by dlsym. The caller owns the returned server,
// which is not yet bound.
extern "C" __attribute__((visibility("default"))) web::http::Server* voltmon_make_http_server() {
  return new web::http::HttplibServer();
}
