// What the page may ask of a run: the controls of the bench around the board. A request is
// checked here, completely, before anything reaches the run; the run applies a command at the
// next instant of virtual time, in the order received.
#pragma once

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace web {

// The host end of the USB cable, as the page offers it.
enum class HostState {
  reading,        // attached, port open (DTR raised), reading
  stops_reading,  // attached, port open, but nothing is read: the device's writes back up
  closed,         // attached, port closed: the device's writes are dropped
  unplugged,      // the cable pulled: the device is not configured
};
const char* host_state_name(HostState state);

struct Command {
  enum class Kind { input, host, pause, resume, ratio, power_cycle, usb_touch_1200 };
  Kind kind = Kind::pause;
  std::string input;  // Kind::input: the source as --input names it (const:V, sine:..., square:..., ramp:...)
  HostState host = HostState::reading;  // Kind::host
  double ratio = 1.0;                   // Kind::ratio: virtual seconds per wall second; 0 runs flat out
};

// The request path a command is posted to ("/input", "/host", ...), and back.
const char* command_path(Command::Kind kind);
bool command_kind(const std::string& path, Command::Kind& kind);

// A request that asks for something impossible or says it badly; the text names what is wrong.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command a POST to `kind`'s path with this JSON body asks for. Throws BadRequest.
//   /input  {"kind":"const","volts":V} | {"kind":"sine","mean":V,"amplitude":V,"hz":F}
//           | {"kind":"square","low":V,"high":V,"hz":F} | {"kind":"ramp","from":V,"to":V,"seconds":S}
//   /host   {"state":"reading"|"stops-reading"|"closed"|"unplugged"}
//   /ratio  {"ratio":R}          /pause, /resume, /power-cycle, /usb-touch-1200  {} or empty
Command parse_command(Command::Kind kind, const std::string& body);

// How the server reaches the run: `post` hands a checked command over (it must not wait for
// the simulation) and returns "" once it is queued, or why the run cannot take it. `offered`
// lists the controls the run has; the page shows only those.
struct RunLink {
  std::function<std::string(const Command&)> post;
  std::set<Command::Kind> offered;
};

}  // namespace web
