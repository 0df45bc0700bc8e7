// The hand-over from the simulation to the watchers, and its server-sent events.
#include "web/feed.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include "report/report_line.h"

namespace web {

namespace {

// Carries a run's frames, serial lines and status from the simulation to its watchers and writes
// them as server-sent events. serial() gathers bytes in pending_ without a lock, so frame(),
// serial() and flush() must not run at the same time as one another; flush() publishes whole lines
// as a shared piece whose bytes then stay as they are. Each watcher has a Cursor, and take()
// copies out under mutex_ what is new to it. The simulation does not wait for a slow watcher,
// which is told how many lines it lost. encode_events() works on that copy without the lock.
constexpr size_t kLongestPiece = 4096;             // bytes without a line end are sent on at this length
constexpr size_t kBatchLines = 64;                 // a batch this long goes without waiting for a flush
constexpr int64_t kSampleEveryNs = 100'000'000;    // achieved ratio: one sample each 100 ms of wall time
constexpr size_t kSamplesKept = 31;                // over the last 3 s

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void append_number(std::string& out, double v) {
  char text[32];
  // JSON has no NaN or infinity, so such a value is written as 0.
  const auto result = std::to_chars(text, text + sizeof(text), std::isfinite(v) ? v : 0.0);
  out.append(text, result.ptr);
}

void append_number(std::string& out, uint64_t v) { out += std::to_string(v); }

void append_seconds(std::string& out, uint64_t ns) { append_number(out, static_cast<double>(ns) / 1e9); }

// A JSON string of text the program wrote itself (names and source texts: printable ASCII).
void append_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    // Quotes and backslashes are escaped, control characters dropped; a raw line break would also
    // end the event's data line early.
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  out.push_back('"');
}

void append_colour(std::string& out, const uint8_t rgb[3]) {
  out += "[" + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," + std::to_string(rgb[2]) + "]";
}

}  // namespace

std::string base64(const uint8_t* data, size_t length) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters. A lone last byte 0x4D is filled up with zero
  // bits and gives TQ==.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (i + 1 < length ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < length ? uint32_t{data[i + 2]} : 0);
    out.push_back(digits[(n >> 18) & 63]);
    out.push_back(digits[(n >> 12) & 63]);
    out.push_back(i + 1 < length ? digits[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? digits[n & 63] : '=');
  }
  return out;
}

const std::string& SerialPiece::event_json() const {
  // Watchers share a piece, so the first to ask encodes it and the others wait for that text or
  // reuse it. This happens outside Feed's mutex and does not hold up the simulation.
  std::call_once(encoded_, [this] {
    std::string& out = json_;
    size_t start = 0;
    for (const End& end : ends) {
      const std::string_view text(bytes.data() + start, end.at - start);
      if (!out.empty()) out += ",";
      out += "{\"t\":";
      append_seconds(out, end.now_ns);
      out += ",\"bytes\":\"" + base64(reinterpret_cast<const uint8_t*>(text.data()), text.size()) + "\"";
      // The values the plot needs, read back as a PC reads the stream.
      if (!text.empty() && text.back() == '\n') {
        const sim::Line line = sim::parse_line(text.substr(0, text.size() - 1));
        if (line.kind == sim::LineKind::report) {
          out += ",\"volts\":";
          append_number(out, line.report.volts);
        } else if (line.kind == sim::LineKind::calibration) {
          out += ",\"calibration\":";
          append_number(out, line.calibration);
        }
      }
      out += "}";
      start = end.at;
    }
  });
  return json_;
}

Feed::Feed(size_t keep_lines) : keep_lines_(keep_lines < 1 ? 1 : keep_lines), pending_(std::make_shared<SerialPiece>()) {}

void Feed::frame(const sim::PanelImage& image, uint8_t contrast, uint64_t now_ns, uint64_t number) {
  // Publishes the complete lines received before the frame, so a watcher does not get the frame
  // ahead of them. It must come before the lock: flush() takes the same mutex, which is not
  // recursive.
  flush();
  std::lock_guard<std::mutex> lock(mutex_);
  frame_.number = number;
  frame_.now_ns = now_ns;
  frame_.contrast = contrast;
  frame_.image = image;
}

bool Feed::serial(const uint8_t* data, size_t length, uint64_t now_ns) {
  bool ended = false;
  for (size_t i = 0; i < length;) {
    const size_t line_start = pending_->ends.empty() ? 0 : pending_->ends.back().at;
    const void* lf = std::memchr(data + i, '\n', length - i);
    const size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1 : length;
    std::string& bytes = pending_->bytes;  // (a flush replaces the pending piece)
    // Never 0, because a line that reaches kLongestPiece is closed at once below, so each pass
    // takes at least one byte. Given 5000 bytes without a line feed, the first 4096 are closed as
    // a line and 904 stay pending.
    const size_t room = kLongestPiece - (bytes.size() - line_start);
    const size_t take = std::min(end - i, room);
    bytes.append(reinterpret_cast<const char*>(data + i), take);
    i += take;
    if (bytes.back() == '\n' || bytes.size() - line_start >= kLongestPiece) {
      end_line(now_ns);
      ended = true;
    }
  }
  return ended;
}

void Feed::end_line(uint64_t now_ns) {
  pending_->ends.push_back({pending_->bytes.size(), now_ns});
  // A short batch: the run flat out hands over often, but little each time.
  if (pending_->ends.size() >= std::min(kBatchLines, keep_lines_)) flush();
}

void Feed::flush() {
  if (pending_->ends.empty()) return;
  // The next piece is allocated and given the unfinished line before the lock is taken, which
  // keeps the time watchers are held up short. That copy must precede the resize, which cuts the
  // tail off.
  auto next = std::make_shared<SerialPiece>();
  const size_t whole = pending_->ends.back().at;
  next->bytes.reserve(whole + kLongestPiece);
  next->ends.reserve(kBatchLines);
  next->bytes.assign(pending_->bytes, whole, std::string::npos);  // the start of the next line
  pending_->bytes.resize(whole);
  std::lock_guard<std::mutex> lock(mutex_);
  pending_->first_line = lines_published_;
  lines_published_ += pending_->lines();
  // With keep_lines_ 100 and batches of 64, two batches stay, since the second alone holds too
  // few; a third leaves 128 lines after the first, which then goes. A watcher that already took it
  // keeps it alive through its shared pointer.
  pieces_.push_back(std::move(pending_));
  // The oldest batch goes while the batches after it hold enough lines.
  while (pieces_.size() > 1 && lines_published_ - pieces_[1]->first_line >= keep_lines_) pieces_.pop_front();
  pending_ = std::move(next);
}

void Feed::status(const RunStatus& status) {
  const int64_t wall = wall_ns();
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  ++status_number_;
  // The status is replaced at every call, but the ratio is sampled at most once in 100 ms. A
  // single sample spans no time and gives 0; 6 s of virtual time over 3 s of wall time gives 2.
  if (samples_.empty() || wall - samples_.back().wall_ns >= kSampleEveryNs) {
    samples_.push_back({wall, status.now_ns});
    if (samples_.size() > kSamplesKept) samples_.pop_front();
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    achieved_ratio_ = last.wall_ns > first.wall_ns ? static_cast<double>(last.virtual_ns - first.virtual_ns) /
                                                         static_cast<double>(last.wall_ns - first.wall_ns)
                                                   : 0.0;
  }
}

Feed::News Feed::take(Cursor& cursor, size_t most_lines) {
  News news;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cursor.started) {
    cursor.started = true;
    // A new watcher begins at the oldest piece still held, so it gets recent history and not only
    // what follows.
    cursor.line = pieces_.empty() ? lines_published_ : pieces_.front()->first_line;
  }
  // Only the latest frame is held, so a slow watcher skips those in between.
  if (frame_.number != cursor.frame) {
    news.has_frame = true;
    news.frame = frame_;
    cursor.frame = frame_.number;
  }
  if (status_number_ != cursor.status) {
    news.has_status = true;
    news.status = status_;
    news.achieved_ratio = achieved_ratio_;
    cursor.status = status_number_;
  }
  if (!pieces_.empty() && cursor.line < lines_published_) {
    const uint64_t oldest = pieces_.front()->first_line;
    if (cursor.line < oldest) {
      news.lost_lines = oldest - cursor.line;
      cursor.line = oldest;
    }
    // The newest batches that hold `most_lines` (one at least); what is before them is lost.
    auto from = pieces_.end();
    while (from != pieces_.begin() && (*std::prev(from))->first_line >= cursor.line &&
           (from == pieces_.end() || lines_published_ - (*std::prev(from))->first_line <= most_lines))
      --from;
    if (from != pieces_.end() && (*from)->first_line > cursor.line) {
      news.lost_lines += (*from)->first_line - cursor.line;
      cursor.line = (*from)->first_line;
    }
    for (auto piece = from; piece != pieces_.end(); ++piece)
      if ((*piece)->first_line >= cursor.line) news.pieces.push_back(*piece);
    cursor.line = lines_published_;
  }
  return news;
}

bool Feed::wait(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate sees through spurious wake-ups and ends the wait at once if close() came first.
  // A false result tells the caller to stop.
  closing_.wait_for(lock, period, [this] { return closed_; });
  return !closed_;
}

void Feed::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
}

std::string encode_events(const Feed::News& news, const sim::Look& look) {
  std::string out;
  if (news.has_frame) {
    const FrameShot& f = news.frame;
    sim::Look lit = look;
    // The contrast comes with the frame, so the palette matches the pixels sent beside it rather
    // than the contrast in look. The two lit colours are taken at the first and last panel rows.
    lit.contrast = f.contrast;
    uint8_t glass[3], top[3], rest[3];
    sim::glass_colour(glass);
    sim::lit_colour(lit, 0, top);
    sim::lit_colour(lit, sim::kPanelHeight - 1, rest);
    out += "event: frame\ndata: {\"n\":";
    append_number(out, f.number);
    out += ",\"t\":";
    append_seconds(out, f.now_ns);
    out += ",\"contrast\":" + std::to_string(f.contrast) + ",\"palette\":[";
    append_colour(out, glass);
    out += ",";
    append_colour(out, top);
    out += ",";
    append_colour(out, rest);
    // The blank line ends the event; without it the receiver would go on collecting and not
    // deliver it.
    out += "],\"pixels\":\"" + base64(f.image.bytes, sizeof(f.image.bytes)) + "\"}\n\n";
  }
  if (!news.pieces.empty() || news.lost_lines) {
    // The number of its first line in the run: a tab that comes back after losing its stream
    // knows from it which lines it missed and which it has already.
    out += "event: serial\ndata: {\"first\":";
    append_number(out, news.pieces.empty() ? uint64_t{0} : news.pieces.front()->first_line);
    out += ",\"lost\":";
    append_number(out, news.lost_lines);
    out += ",\"lines\":[";
    bool first = true;
    for (const auto& piece : news.pieces) {
      if (!first) out += ",";
      first = false;
      out += piece->event_json();
    }
    out += "]}\n\n";
  }
  if (news.has_status) {
    const RunStatus& s = news.status;
    out += "event: status\ndata: {\"t\":";
    append_seconds(out, s.now_ns);
    out += ",\"cycles\":";
    append_number(out, s.cycles);
    out += ",\"frames\":";
    append_number(out, s.frames);
    out += ",\"paused\":";
    out += s.paused ? "true" : "false";
    out += ",\"ratio\":";
    append_number(out, s.ratio);
    out += ",\"achieved\":";
    append_number(out, news.achieved_ratio);
    out += ",\"host\":";
    append_string(out, s.host_offered ? host_state_name(s.host) : "");
    out += ",\"input\":";
    append_string(out, s.input);
    out += ",\"ended\":";
    out += s.ended ? "true" : "false";
    out += "}\n\n";
  }
  return out;
}

}  // namespace web
