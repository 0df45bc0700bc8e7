// voltmon-web.so: the web view's HTTP server on libmicrohttpd, behind the small interface of
// web/http.h. Loaded only by a run that has a web view; it exports its entry point alone.
//
// Three threads: the library's own, which reads every request and writes every answer without
// ever blocking on a client (its poll loop); an acceptor, which takes connections from the
// listening socket and turns away those beyond the cap before the library sees them; and a
// ticker, which wakes the streams waiting for news, cuts off a client that has not sent its
// whole request within the deadline, and drops a stream that has not taken what it was given.
// Cutting a connection off is a shutdown(2) of its socket: the library sees the end at once
// and closes it in its own time (the socket stays the library's until it does).
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "web/http.h"

namespace web::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// The address a client reached, as a Host header names it, and whether it is a loopback one.
void reached_address(int fd, std::string& text, bool& loopback) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  text.clear();
  loopback = false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char name[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, name, sizeof(name));
    loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    text = std::string(name) + ":" + std::to_string(ntohs(v4->sin_port));
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof(v4));
      inet_ntop(AF_INET, &v4, name, sizeof(name));
      loopback = v6->sin6_addr.s6_addr[12] == 127;
      text = std::string(name) + ":" + std::to_string(ntohs(v6->sin6_port));
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, name, sizeof(name));
      loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
      text = "[" + std::string(name) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
  }
}

class MhdServer;

// A stream being sent, owned by the library's response (freed with it).
struct Sending {
  MhdServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  int fd = -1;
  std::shared_ptr<Stream> stream;
  std::string bytes;  // pulled, not yet handed to the library
  size_t sent = 0;
  bool ended = false;
  // Under the server's mutex:
  bool suspended = false;        // waiting for news: it has taken everything it was given
  Clock::time_point owed_since;  // when it was last asked for bytes, or woken to be
  bool dropped = false;
};

// One connection, from its start to its close (the library's socket context).
struct Connection {
  int fd = -1;
  std::string reached;
  bool loopback = false;
  Clock::time_point deadline = kNoDeadline;  // under the server's mutex
  Sending* sending = nullptr;                // under the server's mutex
};

// One request, from its head to its answer (the library's request context).
struct Exchange {
  std::string body;
  bool answered = false;
  bool too_long = false;  // the body passed the bound: what follows is read and dropped
  size_t dropped = 0;
};

// Beyond the bound, a body is read and dropped up to this much before the refusal goes: a
// client that sent a little too much then reads the refusal (a connection closed with bytes
// unread is reset, and the reset takes the answer with it); one that goes on is cut off.
constexpr size_t kDroppedMost = 65536;

class MhdServer : public Server {
 public:
  explicit MhdServer(Config config) : config_(std::move(config)) {}
  ~MhdServer() override { stop(); }

  bool start(std::string& error) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      error = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
    const Limits& l = config_.limits;
    // Room for every connection the acceptor lets in: it is the one that turns strangers away.
    const unsigned most = static_cast<unsigned>(l.connections + l.streams + 16);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
            MHD_USE_ITC,
        0, nullptr, nullptr, &MhdServer::access, this,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(l.head_bytes * 2),
        MHD_OPTION_CONNECTION_LIMIT, most,
        MHD_OPTION_THREAD_POOL_SIZE, 4u,  // a client that costs work delays only a quarter of the others
        MHD_OPTION_CONNECTION_TIMEOUT, 0u,  // the ticker keeps the time
        MHD_OPTION_NOTIFY_COMPLETED, &MhdServer::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &MhdServer::notified, this,
        MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_END);
    if (!daemon_) {
      error = "libmicrohttpd did not start";
      return false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    ticker_ = std::thread([this] { tick_loop(); });
    return true;
  }

  Counts counts() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return {open_, streams_};
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    ticking_.notify_all();
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof(one));
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (ticker_.joinable()) ticker_.join();
    {
      // The library stops only with no stream suspended; none is from now on (see pull).
      std::lock_guard<std::mutex> lock(mutex_);
      for (Connection* c : connections_)
        if (c->sending && c->sending->suspended) {
          c->sending->suspended = false;
          MHD_resume_connection(c->sending->connection);
        }
    }
    // Every connection closed at once.
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (config_.listen_fd >= 0) close(config_.listen_fd);
    config_.listen_fd = -1;
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
  }

 private:
  // --- the acceptor ---

  void accept_loop() {
    pollfd fds[2] = {{config_.listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_storage address = {};
      socklen_t length = sizeof(address);
      const int fd = accept4(config_.listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors: wait a little for some to be closed (or for the stop).
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) poll(&fds[1], 1, 50);
        continue;
      }
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &config_.limits.send_buffer, sizeof(config_.limits.send_buffer));
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      bool full;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        full = open_ - streams_ >= config_.limits.connections;
        if (!full) ++open_;
      }
      if (full) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 53\r\n"
            "Connection: close\r\n\r\nrefused: the web view has too many connections open\r\n";
        (void)!::send(fd, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        continue;
      }
      // The library closes the socket when it cannot take it.
      if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&address), length) != MHD_YES) {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
      }
    }
  }

  // --- the ticker ---

  void tick_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      ticking_.wait_for(lock, config_.limits.tick, [this] { return stopped_; });
      if (stopped_) break;
      const Clock::time_point now = Clock::now();
      hung_up_.clear();
      for (Connection* c : connections_)
        if (c->sending && !c->sending->dropped) hung_up_.push_back({c->fd, POLLRDHUP, 0});
      // A tab closed while its stream waited for news: the library, which is not reading that
      // socket, would only see it at the next write.
      std::set<int> gone;
      if (!hung_up_.empty() && poll(hung_up_.data(), hung_up_.size(), 0) > 0)
        for (const pollfd& p : hung_up_)
          if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) gone.insert(p.fd);
      for (Connection* c : connections_) {
        if (c->deadline <= now) {
          c->deadline = kNoDeadline;
          shutdown(c->fd, SHUT_RDWR);
        }
        Sending* s = c->sending;
        if (!s || s->dropped) continue;
        if (gone.count(c->fd) || (!s->suspended && now - s->owed_since >= config_.limits.stream_lag)) {
          s->dropped = true;  // its next pull ends it
          shutdown(s->fd, SHUT_RDWR);
        }
        if (s->suspended) {
          s->suspended = false;
          s->owed_since = now;
          MHD_resume_connection(s->connection);
        }
      }
    }
  }

  // --- the library's callbacks (on its thread) ---

  static void notified(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<MhdServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Connection();
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      reached_address(c->fd, c->reached, c->loopback);
      c->deadline = Clock::now() + self->config_.limits.request_deadline;
      *context = c;
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->connections_.insert(c);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* c = static_cast<Connection*>(*context);
      std::lock_guard<std::mutex> lock(self->mutex_);
      --self->open_;
      if (c) {
        if (c->sending) c->sending->dropped = true;  // (freed with its response, after this)
        self->connections_.erase(c);
      }
      delete c;
      *context = nullptr;
    }
  }

  static void completed(void* cls, MHD_Connection* connection, void** request, MHD_RequestTerminationCode) {
    auto* self = static_cast<MhdServer*>(cls);
    delete static_cast<Exchange*>(*request);
    *request = nullptr;
    // The next request on a kept-alive connection has the same time to arrive whole.
    if (Connection* c = connection_of(connection)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      c->deadline = Clock::now() + self->config_.limits.request_deadline;
    }
  }

  static Connection* connection_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
  }

  static MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key ? key : "",
                                                                                      value ? value : "");
    return MHD_YES;
  }

  static std::vector<std::pair<std::string, std::string>> values(MHD_Connection* connection, MHD_ValueKind kind) {
    std::vector<std::pair<std::string, std::string>> all;
    MHD_get_connection_values(connection, kind, &MhdServer::collect, &all);
    return all;
  }

  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char* upload, size_t* upload_size, void** request) {
    auto* self = static_cast<MhdServer*>(cls);
    const Limits& l = self->config_.limits;
    auto* exchange = static_cast<Exchange*>(*request);
    if (!exchange) {
      // The whole head has arrived.
      exchange = new Exchange();
      *request = exchange;
      const auto headers = values(connection, MHD_HEADER_KIND);
      size_t head = std::strlen(method) + std::strlen(url);
      for (const auto& [name, value] : headers) head += name.size() + value.size() + 4;
      if (headers.size() > l.header_count)
        return self->refuse(connection, exchange, 431, "refused: more than " + std::to_string(l.header_count) + " headers");
      if (head > l.head_bytes)
        return self->refuse(connection, exchange, 431,
                            "refused: the request's head is longer than " + std::to_string(l.head_bytes) + " bytes");
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length && std::strtoull(length, nullptr, 10) > l.body_bytes)
        return self->refuse(connection, exchange, 413, self->too_long());
      return MHD_YES;
    }
    if (exchange->answered) {
      *upload_size = 0;  // what follows a refusal is not kept
      return MHD_YES;
    }
    if (*upload_size) {
      if (!exchange->too_long && exchange->body.size() + *upload_size > l.body_bytes) {
        exchange->too_long = true;
        std::string().swap(exchange->body);
      }
      if (exchange->too_long) {
        exchange->dropped += *upload_size;
        *upload_size = 0;
        return exchange->dropped > kDroppedMost ? self->refuse(connection, exchange, 413, self->too_long()) : MHD_YES;
      }
      exchange->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (exchange->too_long) return self->refuse(connection, exchange, 413, self->too_long());
    // The whole request: the handler's answer.
    Request req;
    req.method = method;
    req.path = url;
    req.body = std::move(exchange->body);
    for (auto& [name, value] : values(connection, MHD_HEADER_KIND)) req.headers.emplace(std::move(name), std::move(value));
    for (auto& [name, value] : values(connection, MHD_GET_ARGUMENT_KIND))
      req.params.emplace(std::move(name), std::move(value));
    Connection* c = connection_of(connection);
    if (c) {
      req.reached = c->reached;
      req.reached_loopback = c->loopback;
    }
    Response res;
    try {
      res = self->config_.handler(req);
    } catch (const std::exception& e) {
      res = Response();
      res.status = 500;
      res.content_type = "text/plain; charset=utf-8";
      res.body = std::string("the web view failed: ") + e.what() + "\n";
    }
    exchange->answered = true;
    if (res.stream && c) return self->send_stream(connection, c, std::move(res));
    return self->send(connection, res);
  }

  std::string too_long() const {
    return "refused: a body is at most " + std::to_string(config_.limits.body_bytes) + " bytes";
  }

  MHD_Result refuse(MHD_Connection* connection, Exchange* exchange, int status, const std::string& why) {
    exchange->answered = true;
    Response res;
    res.status = status;
    res.content_type = "text/plain; charset=utf-8";
    res.body = why + "\n";
    res.close = true;
    return send(connection, res);
  }

  void add_headers(MHD_Response* response, const std::string& type, bool close) {
    for (const auto& [name, value] : config_.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (!type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }

  MHD_Result send(MHD_Connection* connection, const Response& res) {
    MHD_Response* response =
        MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    add_headers(response, res.content_type, res.close);
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  MHD_Result send_stream(MHD_Connection* connection, Connection* c, Response res) {
    auto* s = new Sending();
    s->server = this;
    s->connection = connection;
    s->fd = c->fd;
    s->stream = std::move(res.stream);
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, &MhdServer::pull, s, &MhdServer::release);
    if (!response) {
      s->stream->closed();
      delete s;
      return MHD_NO;
    }
    add_headers(response, res.content_type, false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++streams_;
      c->sending = s;
      c->deadline = kNoDeadline;  // a stream lasts as long as it takes what it is given
      s->owed_since = Clock::now();
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  // The library asks a stream for its next bytes: its client has taken the last ones.
  static ssize_t pull(void* cls, uint64_t, char* buffer, size_t most) {
    auto* s = static_cast<Sending*>(cls);
    MhdServer* self = s->server;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (s->dropped || self->stopped_) return MHD_CONTENT_READER_END_WITH_ERROR;
      s->owed_since = Clock::now();
    }
    if (s->sent == s->bytes.size() && !s->ended) {
      s->bytes.clear();
      s->sent = 0;
      const Stream::Pull got = s->stream->pull(s->bytes);
      if (got == Stream::Pull::end) s->ended = true;
      if (got == Stream::Pull::later && s->bytes.empty()) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (s->dropped || self->stopped_) return MHD_CONTENT_READER_END_WITH_ERROR;
        s->suspended = true;  // woken by the ticker
        MHD_suspend_connection(s->connection);
        return 0;
      }
    }
    if (s->sent == s->bytes.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    const size_t n = std::min(most, s->bytes.size() - s->sent);
    std::memcpy(buffer, s->bytes.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
  }

  static void release(void* cls) {
    auto* s = static_cast<Sending*>(cls);
    MhdServer* self = s->server;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      --self->streams_;
      for (Connection* c : self->connections_)
        if (c->sending == s) c->sending = nullptr;
    }
    s->stream->closed();
    delete s;
  }

  Config config_;
  MHD_Daemon* daemon_ = nullptr;
  int wake_fd_ = -1;
  std::thread acceptor_, ticker_;
  mutable std::mutex mutex_;
  std::condition_variable ticking_;
  bool stopped_ = false;
  std::set<Connection*> connections_;
  std::vector<pollfd> hung_up_;  // the ticker's
  size_t open_ = 0;     // accepted and not yet closed
  size_t streams_ = 0;  // of those, sending a stream
};

}  // namespace
}  // namespace web::http

extern "C" __attribute__((visibility("default"))) web::http::Server* voltmon_http_serve(web::http::Config& config,
                                                                                         std::string& error) {
  auto server = std::make_unique<web::http::MhdServer>(std::move(config));
  if (!server->start(error)) return nullptr;
  return server.release();
}
