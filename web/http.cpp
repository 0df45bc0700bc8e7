// The web view's side of its HTTP server: requests as the routes read them, and the server
// module loaded when the first server is made.
#include "web/http.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "sim/device_image.h"

namespace web::http {

std::string Request::get_header_value(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::string Request::get_param_value(const std::string& name) const {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

namespace {

// Loaded once and kept for the life of the process: its servers' threads run its code, and
// the TLS library it brings along never unloads anyway.
Serve load_module() {
  static std::once_flag once;
  static Serve make = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string path = sim::beside_board_library("voltmon-web.so");
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      failure = "cannot load the web view's server: " + std::string(dlerror());
      return;
    }
    make = reinterpret_cast<Serve>(dlsym(handle, kServeSymbol));
    if (!make) failure = "the web view's server " + path + " has no entry point " + kServeSymbol;
  });
  if (!make) throw std::runtime_error(failure);
  return make;
}

}  // namespace

std::unique_ptr<Server> serve(Config config) {
  const Serve make = load_module();
  std::string error;
  std::unique_ptr<Server> server(make(config, error));
  if (!server) throw std::runtime_error("the web view's server cannot start: " + error);
  return server;
}

}  // namespace web::http
