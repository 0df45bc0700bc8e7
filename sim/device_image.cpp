// Loading and unloading the firmware image around each power-up.
#include "sim/device_image.h"

#include <dlfcn.h>

#include <stdexcept>

#include "board/usb_descriptors.h"

namespace sim {

std::string beside_board_library(const std::string& name) {
  Dl_info board_library;
  const auto board_function = &board::chip_id_hex;
  if (dladdr(reinterpret_cast<void*>(board_function), &board_library) && board_library.dli_fname) {
    const std::string path = board_library.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash + 1) + name;
  }
  return name;
}

std::string DeviceImage::default_path() { return beside_board_library("voltmon-device.so"); }

DeviceImage::~DeviceImage() {
  if (handle_) dlclose(handle_);
}

void DeviceImage::load() {
  if (handle_) unload();
  // Loaded already by another simulation in this process: its globals are that one's.
  if (void* other = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(other);
    throw std::runtime_error("the firmware image " + path_ +
                             " is in use by another simulation in this process: one board at a time");
  }
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error("cannot load the firmware image: " + std::string(dlerror()));
}

void DeviceImage::unload() {
  void* handle = handle_;
  handle_ = nullptr;
  if (dlclose(handle) != 0) throw std::runtime_error("cannot unload the firmware image: " + std::string(dlerror()));
  // Still mapped means its globals would survive into the next power-up.
  if (void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    throw std::runtime_error("the firmware image " + path_ + " stayed loaded: its globals would survive a reset");
  }
}

platform::RunReport DeviceImage::power_up(board::Board& hw, const platform::RunLimits& limits,
                                          const std::function<void(uint64_t, uint64_t)>& on_cycle) {
  load();
  const auto entry = reinterpret_cast<platform::PowerUpEntry>(dlsym(handle_, platform::kPowerUpSymbol));
  if (!entry) {
    dlclose(handle_);
    handle_ = nullptr;
    throw std::runtime_error("the firmware image " + path_ + " has no entry point " + platform::kPowerUpSymbol);
  }
  platform::RunReport report;
  try {
    entry(&hw, &limits, &on_cycle, &report);
  } catch (...) {
    hw.usb().set_line_state_listener(nullptr);  // points into the image
    unload();
    throw;
  }
  // The image stays until the next power-up (or the end), so that what it holds can still be
  // looked at once the run is over.
  return report;
}

void* DeviceImage::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace sim
