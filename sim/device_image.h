// The firmware image: the firmware and the platform under it, built as a shared object of
// their own and loaded afresh for every power-up of the simulated board.
//
// Why a fresh load. After a reset the device's start code copies the initialised data, zeroes
// the rest and runs the static constructors (the firmware's `display`, then the platform's
// `Wire` and `Serial`), so every global is back at its power-up value. Loading the image
// afresh does exactly that with the dynamic loader as the start code: a new copy of its .data,
// a zeroed .bss and its constructors, and the firmware sources never change for it. The board
// stays in the program (a shared library of its own that the image links against), so it knows
// nothing of the firmware and outlives every power cycle, its clock running on.
//
// The other way, keeping the firmware's data and constructor sections apart at link time and
// replaying them in the program, does not hold up under the sanitizers: AddressSanitizer
// registers each instrumented object's globals from a module constructor that sits in the
// same constructor list, and running that list again registers them twice, while leaving it
// out leaves them unregistered; every replay would also pile up the static destructors that
// the constructors register. A load and an unload are what the sanitizers support: each load
// registers the image's globals, each unload takes them back.
//
// The image is built with -fno-gnu-unique (a unique symbol would pin it in memory and its
// globals would survive the "reset") and linked -Bsymbolic (its references to its own globals
// never bind to a copy elsewhere in the process); unload() checks that the image really left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board/board.h"
#include "platform/runner.h"

namespace sim {

// A file beside the board library: where the build tree and an installation keep the modules
// the programs load (the firmware image, the web view's server). (Not by name along the run
// path: under the sanitizers dlopen() is called from their runtime, whose run path is not the
// program's.)
std::string beside_board_library(const std::string& name);

class DeviceImage {
 public:
  // voltmon-device.so beside the board library.
  static std::string default_path();

  explicit DeviceImage(std::string path = default_path()) : path_(std::move(path)) {}
  ~DeviceImage();
  DeviceImage(const DeviceImage&) = delete;
  DeviceImage& operator=(const DeviceImage&) = delete;

  // One power-up: unloads the image of the previous one, loads it afresh (its globals at their
  // power-up values) and runs the firmware on `hw` until the run ends, the power goes or the
  // chip restarts. Throws std::runtime_error if the image cannot be loaded, would not unload,
  // or is held by another DeviceImage in this process (one image, one set of globals).
  platform::RunReport power_up(board::Board& hw, const platform::RunLimits& limits,
                               const std::function<void(uint64_t, uint64_t)>& on_cycle);

  // The address of one of the latest image's globals, nullptr if there is none of that name
  // or no image was loaded yet.
  void* symbol(const char* name) const;

 private:
  void load();
  void unload();

  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace sim
