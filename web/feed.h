// What a run shows its watchers, handed from the simulation thread to the web server's.
//
// The simulation publishes: frames the panel receives, the serial stream as the host reads
// it, and the run's status. Publishing takes one short lock and never waits for a watcher:
// the feed keeps only the latest frame, the latest status and the last lines of the serial
// stream, and each watcher keeps a cursor into them. A watcher that falls behind skips frames
// and, once the lines it has not yet had are no longer kept, is told how many it lost. Lines
// go out in batches (whatever arrived since the last flush), so that a run going flat out
// pays for one hand-over a batch, not one a line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/image.h"
#include "web/command.h"

namespace web {

// The run as the status line shows it.
struct RunStatus {
  uint64_t now_ns = 0;     // virtual time
  uint64_t cycles = 0;     // completed measurement cycles
  uint64_t frames = 0;     // frames the panel has received
  bool paused = false;
  double ratio = 1.0;      // the pacing asked for: virtual seconds per wall second, 0 flat out
  HostState host = HostState::reading;
  bool host_offered = true;  // false when the host is not the run's to change (a pseudo-terminal)
  std::string input;       // the signal at the input, as --input names it
  bool ended = false;      // the run is over; the server stays until the program exits
};

struct FrameShot {
  uint64_t number = 0;  // frames the panel has received, this one included
  uint64_t now_ns = 0;
  uint8_t contrast = 0xCF;
  sim::PanelImage image;
};

// Serial lines published together.
struct SerialPiece {
  uint64_t first_line = 0;  // lines published before this piece
  std::string bytes;        // whole lines with their CR LF (a long run without one counts as a line)
  struct End {
    size_t at;        // where the line ends in `bytes`
    uint64_t now_ns;  // when its last byte arrived
  };
  std::vector<End> ends;
  size_t lines() const { return ends.size(); }
  std::string line(size_t i) const { return bytes.substr(i ? ends[i - 1].at : 0, ends[i].at - (i ? ends[i - 1].at : 0)); }

  // Its lines' entries in a "serial" event, made by the first watcher that sends them (and by
  // no other).
  const std::string& event_json() const;

 private:
  mutable std::once_flag encoded_;
  mutable std::string json_;
};

class Feed {
 public:
  // Keeps at least the last `keep_lines` serial lines for watchers that come or fall behind.
  explicit Feed(size_t keep_lines = 1000);

  // Simulation thread. `number` counts the frames the panel has received (also those not
  // published: the page needs no more frames than the screen shows).
  void frame(const sim::PanelImage& image, uint8_t contrast, uint64_t now_ns, uint64_t number);
  // Returns whether a line ended in these bytes.
  bool serial(const uint8_t* data, size_t length, uint64_t now_ns);
  // Hands the complete lines received since the last flush to the watchers (done also by
  // frame(), and by serial() once many lines wait).
  void flush();
  void status(const RunStatus& status);

  // Watchers' threads. A cursor starts at the latest frame and status and the oldest kept line.
  struct Cursor {
    uint64_t frame = 0;
    uint64_t line = 0;  // the next line to send
    uint64_t status = 0;
    bool started = false;
  };
  struct News {
    bool has_frame = false;
    FrameShot frame;
    std::vector<std::shared_ptr<const SerialPiece>> pieces;  // shared: taking them copies no bytes
    uint64_t lost_lines = 0;  // skipped because they were no longer kept
    bool has_status = false;
    RunStatus status;
    double achieved_ratio = 0.0;  // virtual seconds per wall second over the last seconds
    bool any() const { return has_frame || !pieces.empty() || lost_lines || has_status; }
  };
  // At most about `most_lines` lines (whole batches, the newest kept): the older ones count as
  // lost, so that a tab is never handed more than it can show.
  News take(Cursor& cursor, size_t most_lines = SIZE_MAX);

  // Sleeps up to `period`, or less once the feed is closed; returns false once it is.
  bool wait(std::chrono::milliseconds period);
  void close();

 private:
  const size_t keep_lines_;
  // The simulation thread's batch in progress (no lock: only it touches it): complete lines,
  // then the start of the next one.
  std::shared_ptr<SerialPiece> pending_;

  std::mutex mutex_;
  std::condition_variable closing_;
  bool closed_ = false;
  FrameShot frame_;
  std::deque<std::shared_ptr<const SerialPiece>> pieces_;
  uint64_t lines_published_ = 0;
  RunStatus status_;
  uint64_t status_number_ = 0;
  // (wall, virtual) samples about every 100 ms for the achieved ratio.
  struct Sample {
    int64_t wall_ns;
    uint64_t virtual_ns;
  };
  std::deque<Sample> samples_;
  double achieved_ratio_ = 0.0;

  void end_line(uint64_t now_ns);
};

// The news as server-sent events ("frame", "serial", "status"), each one "event:" line and one
// "data:" line of JSON. Panel bytes and serial bytes go as base64, so that every byte arrives
// as it was; a frame carries its palette (glass, lit top band, lit rest) for its contrast, and
// a batch of lines the number of its first line in the run ("first") beside the count lost.
std::string encode_events(const Feed::News& news, const sim::Look& look);

// Standard base64 with padding.
std::string base64(const uint8_t* data, size_t length);

}  // namespace web
