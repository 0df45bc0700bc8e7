// The run's token: drawn from getrandom(2), compared without an early exit.
#include "web/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace web {

std::string make_token() {
  uint8_t bytes[16];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    const ssize_t got = getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot draw the web view's token: ") + std::strerror(errno));
    }
    have += static_cast<size_t>(got);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

bool same_token(const std::string& given, const std::string& token) {
  // The length of the token is no secret; its bytes are.
  if (given.size() != token.size() || token.empty()) return false;
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < token.size(); ++i)
    difference = static_cast<uint8_t>(difference | (static_cast<uint8_t>(given[i]) ^ static_cast<uint8_t>(token[i])));
  return difference == 0;
}

}  // namespace web
