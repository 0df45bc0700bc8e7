// Reading a source into a session until the log ends: the end of a recording, the limit of
// report lines, a stop asked for (Ctrl-C, --duration), or the port going away. A port that
// goes away is marked and, unless told otherwise, opened again once it is back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "log/ports.h"
#include "log/session.h"
#include "log/source.h"

namespace logger {

struct FollowSetup {
  std::string path;    // what was opened; reopened by this name after a loss
  bool found = false;  // the device was found by its USB identity: look for it again by its
  PortInfo device;     //   serial number through `lister`, the name may have changed
  PortLister lister;
  bool reconnect = true;
  double retry_seconds = 0.1;                    // between attempts to reopen: soon enough to catch the
                                                 // calibration line of a device that was replugged
  double start = 0;                              // steady_seconds() at the start of the log
  std::function<bool()> stop;                    // asked often; true ends the log
  std::function<void()> tick;                    // called at least every 100 ms and after every chunk
  std::function<void(const std::string&)> note;  // a message for --verbose
};

enum class FollowEnd { input_ended, port_lost, limit, stopped };

// Reads `source` (already opened and announced to the session) until the log ends. Without a
// source, waits for the port to appear first, as for one that came back.
FollowEnd follow(std::unique_ptr<Source> source, Session& session, const FollowSetup& setup);

}  // namespace logger
