// The read loop, with reconnection.
#include "log/follow.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "sim/error.h"

namespace logger {

namespace {

constexpr int kPollMs = 100;

// Waits for the port to come back; nullptr if the log is to end first.
std::unique_ptr<Source> reopen(const FollowSetup& setup, std::string& opened_path) {
  std::string last_problem;
  for (;;) {
    if (setup.stop && setup.stop()) return nullptr;
    if (setup.tick) setup.tick();
    std::string path = setup.path;
    if (setup.found && setup.lister) path = find_again(setup.lister, setup.device);
    // A port that is not there: by whatever name it had, it is waited for.
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) != 0) path.clear();
    if (!path.empty()) {
      bool missing = false;
      try {
        std::unique_ptr<Source> source = open_source(path, &missing);
        if (source) {
          opened_path = path;
          return source;
        }
      } catch (const sim::UsageError& e) {
        // Not ready yet (permissions being set, busy): try again, say so once.
        if (setup.note && last_problem != e.what()) setup.note(e.what());
        last_problem = e.what();
      }
    }
    // Sleep in short steps so a stop is seen at once.
    const double until = steady_seconds() + setup.retry_seconds;
    while (steady_seconds() < until) {
      if (setup.stop && setup.stop()) return nullptr;
      const double left = until - steady_seconds();
      timespec pause = {0, static_cast<long>(std::min(left, 0.05) * 1e9)};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

FollowEnd follow(std::unique_ptr<Source> source, Session& session, const FollowSetup& setup) {
  // A recording is read in large pieces; a port hands over what it has, a few lines at most.
  uint8_t buffer[1 << 16];
  // Waits for the port and announces it to the session; false if the log is to end first.
  const auto wait_for_port = [&](bool again) {
    std::string path;
    source = reopen(setup, path);
    if (!source) return false;
    session.opened(path, now_since(setup.start), again);
    if (setup.note) setup.note(path + (again ? ": open again (" : ": open (") + source->how() + ")");
    return true;
  };
  // The port is not there yet: it is read from the moment it appears.
  if (!source && !wait_for_port(false)) return FollowEnd::stopped;
  for (;;) {
    if (session.done()) return FollowEnd::limit;
    if (setup.stop && setup.stop()) {
      // What had arrived by the end is part of the log, however long the logger itself was
      // kept from looking (a busy machine that gave it no processor): one last read that
      // waits for nothing.
      size_t got = 0;
      if (source->read(buffer, sizeof(buffer), got, 0) == Source::Status::data)
        session.feed(buffer, got, now_since(setup.start));
      return FollowEnd::stopped;
    }
    size_t got = 0;
    const Source::Status status = source->read(buffer, sizeof(buffer), got, kPollMs);
    switch (status) {
      case Source::Status::data:
        session.feed(buffer, got, now_since(setup.start));
        break;
      case Source::Status::idle:
        break;
      case Source::Status::end:
        session.ended(now_since(setup.start));
        return FollowEnd::input_ended;
      case Source::Status::lost: {
        const std::string name = source->name();
        source.reset();
        session.lost(name, now_since(setup.start));
        if (setup.note) setup.note(name + ": the port went away");
        if (!setup.reconnect) return FollowEnd::port_lost;
        if (!wait_for_port(true)) return FollowEnd::stopped;
        break;
      }
    }
    if (setup.tick) setup.tick();
  }
}

}  // namespace logger
