// Fuzz target: the web view's server over raw request bytes, as a client on loopback sends
// them. The input goes to one connection, which is then closed for writing; what comes back
// must be HTTP answers, and nothing reaches the run or the page without the run's token.
// "TOKEN" and "PORT" in the input stand for the server's own, so that the fuzzer can reach
// past the checks.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "web/command.h"
#include "web/server.h"

namespace {

std::atomic<size_t> commands{0};

web::Server& server() {
  static std::unique_ptr<web::Server> made = [] {
    web::RunLink link;
    link.offered = {web::Command::Kind::input, web::Command::Kind::host, web::Command::Kind::pause,
                    web::Command::Kind::resume, web::Command::Kind::ratio, web::Command::Kind::power_cycle};
    link.post = [](const web::Command&) {
      ++commands;
      return std::string();
    };
    auto s = std::make_unique<web::Server>(web::Settings(), link);
    s->start();
    return s;
  }();
  return *made;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  web::Server& s = server();
  std::string request(reinterpret_cast<const char*>(data), size);
  replace_all(request, "TOKEN", s.token());
  replace_all(request, "PORT", std::to_string(s.port()));
  const bool has_token = request.find(s.token()) != std::string::npos;
  const size_t commands_before = commands;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(s.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset at the end: tens of thousands of runs leave no ports in TIME_WAIT.
  const linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  // (libFuzzer's timer interrupts calls that wait: a connect so cut short goes on by itself.)
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINTR) {
    std::perror("web_request: connect");
    __builtin_trap();
  }
  std::string answers;
  size_t sent = 0;
  bool writing = true;
  // Sends and reads at once (an answer may come, and the server close, before all is sent),
  // until the server has closed the connection. It always does: at the end of what it was
  // sent, or at its deadline for a request that never ends.
  for (;;) {
    pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int ready;
    while ((ready = poll(&p, 1, 15000)) < 0 && errno == EINTR) {
    }
    if (ready != 1) {  // the server holds a connection past its deadline
      std::fprintf(stderr, "web_request: no answer and no close for 15 s (%zu bytes sent of %zu, %zu received; "
                           "%zu connections open, %zu watchers)\n",
                   sent, request.size(), answers.size(), s.connections(), s.watchers());
      __builtin_trap();
    }
    if (p.revents & POLLIN) {
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      answers.append(buffer, static_cast<size_t>(n));
    } else if (p.revents & (POLLERR | POLLHUP)) {
      break;
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == request.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
  }
  close(fd);
  if (!answers.empty() && answers.compare(0, 9, "HTTP/1.1 ") != 0 && answers.compare(0, 9, "HTTP/1.0 ") != 0)
    __builtin_trap();  // not an HTTP answer
  if (!has_token) {
    if (commands != commands_before) __builtin_trap();  // a control without the token
    if (answers.find("<canvas") != std::string::npos || answers.find("event: hello") != std::string::npos)
      __builtin_trap();  // the page or a stream without the token
  }
  return 0;
}
