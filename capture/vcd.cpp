// Value Change Dump of the I2C bus.
#include "capture/vcd.h"

#include <algorithm>

#include "board/clock.h"

namespace sim {

namespace {
constexpr int kScl = 0;
constexpr int kSda = 1;
constexpr char kId[2] = {'!', '"'};
constexpr size_t kFlushBytes = 1 << 16;

const char kHeader[] =
    "$version voltmon-sim I2C0 $end\n"
    "$timescale 1 ns $end\n"
    "$scope module i2c0 $end\n"
    "$var wire 1 ! scl $end\n"
    "$var wire 1 \" sda $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";
}  // namespace

VcdWriter::VcdWriter(Sink sink, uint64_t from_ns, uint64_t to_ns)
    : sink_(std::move(sink)), from_ns_(from_ns), to_ns_(std::max(from_ns, to_ns)) {
  buffer_.reserve(kFlushBytes + 64);
  put(kHeader, sizeof(kHeader) - 1);
}

void VcdWriter::put(const char* text, size_t length) {
  buffer_.append(text, length);
  if (buffer_.size() >= kFlushBytes) flush();
}

void VcdWriter::flush() {
  if (!buffer_.empty()) sink_(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void VcdWriter::timestamp(uint64_t t_ns) {
  char text[24];
  char* p = text + sizeof(text);
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + t_ns % 10);
    t_ns /= 10;
  } while (t_ns);
  *--p = '#';
  put(p, static_cast<size_t>(text + sizeof(text) - p));
}

void VcdWriter::begin_dump() {
  dumping_ = true;
  timestamp(from_ns_);
  last_ns_ = from_ns_;
  const char values[] = {'$', 'd', 'u', 'm', 'p', 'v', 'a', 'r', 's', '\n',
                         level_[kScl] ? '1' : '0', kId[kScl], '\n',
                         level_[kSda] ? '1' : '0', kId[kSda], '\n',
                         '$', 'e', 'n', 'd', '\n'};
  put(values, sizeof(values));
}

void VcdWriter::edge(uint64_t t_ns, int signal, bool level) {
  if (level_[signal] == level) return;
  if (t_ns < from_ns_) {
    level_[signal] = level;  // before the window: only the state at its start matters
    return;
  }
  if (t_ns > to_ns_) return;
  if (!dumping_) begin_dump();
  level_[signal] = level;
  if (t_ns != last_ns_) {
    timestamp(t_ns);
    last_ns_ = t_ns;
  }
  const char change[] = {level ? '1' : '0', kId[signal], '\n'};
  put(change, sizeof(change));
}

void VcdWriter::add(const board::I2cTransaction& t) {
  const uint64_t hz = t.clock_hz ? t.clock_hz : 1;
  const size_t bytes = 1 + t.bytes.size();  // the address byte, then the data clocked out
  const uint64_t periods = 2 + 9 * static_cast<uint64_t>(bytes);
  const uint64_t end_ns = t.start_ns + board::I2cController::transaction_ns(t.clock_hz, bytes);
  if (end_ns < from_ns_ && !dumping_) {
    // Wholly before the window: the bus is idle again at its end.
    level_[kScl] = level_[kSda] = true;
    return;
  }
  if (t.start_ns > to_ns_) return;
  // Quarter q of the transaction, rounded as the controller rounds its bus time.
  const auto at = [&](uint64_t q) { return t.start_ns + (q * board::kNsPerSecond + 2 * hz) / (4 * hz); };

  // START: SDA falls in the middle of a high SCL period.
  edge(at(0), kScl, true);
  edge(at(0), kSda, true);
  edge(at(2), kSda, false);
  for (size_t k = 0; k < bytes; ++k) {
    const uint8_t byte = k == 0 ? static_cast<uint8_t>(t.address << 1) : t.bytes[k - 1];  // write bit 0
    const bool acked = k == 0 ? t.address_acked : k - 1 < t.bytes_acked;
    for (int bit = 0; bit < 9; ++bit) {
      const uint64_t base = 4 * (1 + 9 * static_cast<uint64_t>(k) + static_cast<uint64_t>(bit));
      const bool sda = bit < 8 ? (byte >> (7 - bit)) & 1 : !acked;
      edge(at(base), kScl, false);
      edge(at(base + 1), kSda, sda);
      edge(at(base + 2), kScl, true);
    }
  }
  // STOP: SDA low while SCL is low, then SDA rises while SCL is high.
  const uint64_t base = 4 * (periods - 1);
  edge(at(base), kScl, false);
  edge(at(base + 1), kSda, false);
  edge(at(base + 2), kScl, true);
  edge(at(base + 3), kSda, true);
}

void VcdWriter::finish(uint64_t end_ns) {
  const uint64_t last = std::min(std::max(end_ns, from_ns_), to_ns_);
  if (!dumping_) begin_dump();
  if (last != last_ns_) timestamp(last);
  flush();
}

}  // namespace sim
