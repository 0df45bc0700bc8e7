// I2C controller 0: hands each write to the addressed device and charges its bus time.
#include "board/i2c.h"

#include <algorithm>

#include "board/clock.h"

namespace board {

void I2cController::attach(uint8_t address, I2cDevice* device) {
  for (Slot& slot : devices_) {
    if (slot.address == address) {
      slot.device = device;
      return;
    }
  }
  devices_.push_back(Slot{address, device});
}

void I2cController::detach(uint8_t address) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].address == address) {
      devices_.erase(devices_.begin() + static_cast<long>(i));
      return;
    }
  }
}

size_t I2cDevice::write_bytes(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (!write_byte(data[i])) return i;
  return length;
}

size_t I2cDevice::write_bytes_after(uint8_t first, const uint8_t* data, size_t length) {
  if (!write_byte(first)) return 0;
  return 1 + write_bytes(data, length);
}

size_t I2cDevice::write_block(uint8_t, const uint8_t*, size_t, size_t) { return 0; }

void I2cController::power_cycle_devices() {
  for (const Slot& slot : devices_) slot.device->power_on_reset();
}

I2cDevice* I2cController::find(uint8_t address) const {
  for (const Slot& slot : devices_)
    if (slot.address == address) return slot.device;
  return nullptr;
}

namespace {
// When period p of a transaction begins, from its START (period 0), rounded to nanoseconds.
uint64_t period_ns(uint32_t clock_hz, uint64_t p) {
  const uint64_t hz = clock_hz ? clock_hz : 1;
  return (p * kNsPerSecond + hz / 2) / hz;
}

// Data bytes `from` up to `to` of a transaction (0: `*first`, if there is one) handed to the
// device; returns how many it acknowledged before refusing one.
[[gnu::always_inline]] inline size_t hand_over(I2cDevice& device, const uint8_t* first, const uint8_t* data,
                                              size_t from, size_t to) {
  const size_t n = to - from;
  size_t acked;
  if (!first)
    acked = device.write_bytes(data + from, n);
  else if (from > 0)
    acked = device.write_bytes(data + from - 1, n);
  else if (n == 1)
    acked = device.write_byte(*first) ? 1 : 0;
  else
    acked = device.write_bytes_after(*first, data, n - 1);
  return std::min(acked, n);
}
}  // namespace

uint64_t I2cController::transaction_ns(uint32_t clock_hz, size_t bytes_on_wire) {
  // One period for START, nine per byte (eight bits and the acknowledge), one for STOP.
  return period_ns(clock_hz, 2 + 9 * static_cast<uint64_t>(bytes_on_wire));
}

uint64_t I2cController::byte_carried_ns(uint32_t clock_hz, size_t k) {
  return period_ns(clock_hz, 9 + 9 * static_cast<uint64_t>(k));
}

I2cResult I2cController::write(uint8_t address, const uint8_t* data, size_t length) {
  return transfer(address, nullptr, data, length);
}

void I2cController::write_chunks(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
  if (chunk == 0) return;
  for (size_t sent = 0; sent < length;) {
    // As one operation while it can be; one transaction the usual way when it cannot (the
    // rest is tried at once again after it), or when it is the only one.
    if (!observer_ && length - sent > chunk) {
      const size_t taken = write_block(address, first, data + sent, length - sent, chunk);
      sent += taken;
      if (taken > 0) continue;
    }
    const size_t part = std::min(chunk, length - sent);
    transfer(address, &first, data + sent, part);
    sent += part;
  }
}

size_t I2cController::write_block(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
  const uint32_t clock_hz = clock_hz_;
  const uint64_t start = clock_.now_ns();
  const uint64_t due = clock_.horizon_ns();
  const size_t count = (length + chunk - 1) / chunk;
  I2cDevice* device = find(address);
  if (!device) {
    // Nobody answers: each transaction ends after its address byte.
    const uint64_t each = transaction_ns(clock_hz, 1);
    if (start + count * each >= due) return 0;
    transactions_ += count;
    bytes_on_wire_ += count;
    clock_.advance(count * each);
    return length;
  }
  const uint64_t each = transaction_ns(clock_hz, 2 + chunk);
  const size_t rest = length - (count - 1) * chunk;  // the last transaction's part
  if (start + (count - 1) * each + transaction_ns(clock_hz, 2 + rest) >= due) return 0;
  const size_t taken = device->write_block(first, data, length, chunk);
  if (taken == 0) return 0;
  // Whole transactions, the last one perhaps the short one at the end.
  const size_t sent = (taken + chunk - 1) / chunk, last = taken - (sent - 1) * chunk;
  transactions_ += sent;
  bytes_on_wire_ += (sent - 1) * (2 + chunk) + 2 + last;
  // Nothing is due before the last STOP: time moves there at once, where that STOP is sent.
  clock_.advance((sent - 1) * each + transaction_ns(clock_hz, 2 + last));
  device->end();
  return taken;
}

// The device is handed the bytes carried before the next thing due on the clock, then that
// runs (seeing those bytes), and so on; with nothing due meanwhile, all of them at once.
// Only while someone observes the bus is the transaction kept for the observer; otherwise it
// is only counted. Its bytes are copied as it starts: what is due on the way may free them (a
// power loss takes the RAM the frame buffer is in). An observer attached while a transaction
// is on the wire first sees the next one; one removed meanwhile is not called.
I2cResult I2cController::transfer(uint8_t address, const uint8_t* first, const uint8_t* data, size_t length) {
  const size_t total = (first ? 1 : 0) + length;  // data bytes of the transaction
  I2cDevice* device = find(address);
  if (!observer_ && device && clock_.now_ns() + byte_carried_ns(clock_hz_, total) <= clock_.horizon_ns())
    return transfer_whole(*device, first, data, total);
  return transfer_any(address, device, first, data, length);
}

I2cResult I2cController::transfer_any(uint8_t address, I2cDevice* device, const uint8_t* first, const uint8_t* data,
                                      size_t length) {
  const uint32_t clock_hz = clock_hz_;
  const uint64_t start = clock_.now_ns();
  const size_t total = (first ? 1 : 0) + length;  // data bytes of the transaction
  ++transactions_;
  const bool observed = static_cast<bool>(observer_);
  if (observed) {
    std::vector<uint8_t>& bytes = scratch_.bytes;
    bytes.clear();
    if (first) bytes.push_back(*first);
    bytes.insert(bytes.end(), data, data + length);
  }
  bool address_acked = false;
  size_t acked = 0;              // data bytes the device acknowledged
  size_t carried = 0;            // bytes on the wire handed to the device (address byte included)
  size_t on_wire = 1 + total;    // bytes the transaction clocks out: fewer once one is refused
  try {
    for (;;) {
      const uint64_t due = clock_.horizon_ns();
      size_t upto = on_wire;  // the bytes carried by `due`
      if (due < start + byte_carried_ns(clock_hz, on_wire - 1)) {
        upto = carried;
        while (upto < on_wire && start + byte_carried_ns(clock_hz, upto) <= due) ++upto;
      }
      if (carried == 0 && upto > 0) {
        address_acked = device && device->begin_write();
        carried = 1;
        if (!address_acked) on_wire = 1;  // nobody answered: STOP follows the address byte
      }
      if (upto > carried && carried < on_wire) {
        const size_t got = hand_over(*device, first, data, carried - 1, upto - 1);
        acked += got;
        if (got < upto - carried) on_wire = carried + got + 1;  // STOP follows the refused byte
        carried = std::min(upto, on_wire);
      }
      if (carried >= on_wire) break;
      clock_.advance_to(due);  // what is due runs (and may end the transaction here)
    }
    clock_.advance_to(start + transaction_ns(clock_hz, on_wire));
  } catch (...) {
    // Cut on the way: the observer sees the bytes that had begun on the wire by now.
    bytes_on_wire_ += carried;
    if (observed && observer_) {
      const uint64_t now = clock_.now_ns();
      size_t begun = 0;  // byte k begins with period 1 + 9k
      while (begun < on_wire && start + period_ns(clock_hz, 1 + 9 * static_cast<uint64_t>(begun)) < now) ++begun;
      report(start, clock_hz, address, begun > 0 ? begun - 1 : 0, address_acked, acked, true);
    }
    throw;
  }
  bytes_on_wire_ += on_wire;
  if (address_acked) device->end();
  if (observed && observer_) report(start, clock_hz, address, on_wire - 1, address_acked, acked, false);
  if (!address_acked) return I2cResult::address_nack;
  return acked < total ? I2cResult::data_nack : I2cResult::ok;
}

I2cResult I2cController::transfer_whole(I2cDevice& device, const uint8_t* first, const uint8_t* data, size_t total) {
  // Nothing is due before the last byte is carried: the general way would hand the device
  // every byte at once, and the bytes after a refused one are never on the wire. Time then
  // moves to the STOP (what is due on the way, or at its very instant, finds every byte but
  // no STOP yet, and may cut it: the bytes are on the wire all the same).
  const uint64_t start = clock_.now_ns();
  ++transactions_;
  size_t on_wire = 1;
  size_t acked = 0;
  const bool address_acked = device.begin_write();
  if (address_acked) {
    acked = total ? hand_over(device, first, data, 0, total) : 0;
    on_wire = acked < total ? acked + 2 : total + 1;  // STOP follows a refused byte
  }
  bytes_on_wire_ += on_wire;
  clock_.advance_to(start + transaction_ns(clock_hz_, on_wire));
  if (!address_acked) return I2cResult::address_nack;
  device.end();
  return acked < total ? I2cResult::data_nack : I2cResult::ok;
}

void I2cController::report(uint64_t start_ns, uint32_t clock_hz, uint8_t address, size_t clocked, bool address_acked,
                           size_t acked, bool cut) {
  I2cTransaction& t = scratch_;
  t.start_ns = start_ns;
  t.clock_hz = clock_hz;
  t.address = address;
  t.address_acked = address_acked;
  t.bytes_acked = acked;
  t.bytes.resize(clocked);  // of the copy made at START
  t.end_ns = clock_.now_ns();
  t.cut = cut;
  observer_(scratch_);
}

}  // namespace board
