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

void I2cController::power_cycle_devices() {
  for (const Slot& slot : devices_) slot.device->power_on_reset();
}

I2cDevice* I2cController::find(uint8_t address) const {
  for (const Slot& slot : devices_)
    if (slot.address == address) return slot.device;
  return nullptr;
}

uint64_t I2cController::transaction_ns(uint32_t clock_hz, size_t bytes_on_wire) {
  if (clock_hz == 0) clock_hz = 1;
  // One period for START, nine per byte (eight bits and the acknowledge), one for STOP.
  const uint64_t periods = 2 + 9 * static_cast<uint64_t>(bytes_on_wire);
  return (periods * kNsPerSecond + clock_hz / 2) / clock_hz;
}

I2cResult I2cController::write(uint8_t address, const uint8_t* data, size_t length) {
  return transfer(address, nullptr, data, length);
}

void I2cController::write_chunks(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
  if (chunk == 0) return;
  for (size_t sent = 0; sent < length; sent += chunk)
    transfer(address, &first, data + sent, std::min(chunk, length - sent));
}

// Only while someone observes the bus is the transaction kept for the observer; otherwise
// it is only counted. (An observer attached while a transaction is on the wire first sees the
// next one; one removed meanwhile is not called.)
I2cResult I2cController::transfer(uint8_t address, const uint8_t* first, const uint8_t* data, size_t length) {
  const uint32_t clock_hz = clock_hz_;
  const size_t total = (first ? 1 : 0) + length;  // data bytes of the transaction
  I2cDevice* device = find(address);
  const bool address_acked = device && device->begin_write();
  I2cResult result = address_acked ? I2cResult::ok : I2cResult::address_nack;
  size_t acked = 0;    // data bytes the device acknowledged
  size_t clocked = 0;  // data bytes that went over the wire
  if (address_acked && total > 0) {
    acked = first ? device->write_bytes_after(*first, data, length) : device->write_bytes(data, length);
    acked = std::min(acked, total);
    clocked = total;
    if (acked < total) {
      result = I2cResult::data_nack;
      clocked = acked + 1;  // the refused byte was clocked out too
    }
  }
  const bool observed = static_cast<bool>(observer_);
  if (observed) {
    I2cTransaction& t = scratch_;
    t.start_ns = clock_.now_ns();
    t.clock_hz = clock_hz;
    t.address = address;
    t.address_acked = address_acked;
    t.bytes_acked = acked;
    t.bytes.clear();
    if (first && clocked > 0) t.bytes.push_back(*first);
    t.bytes.insert(t.bytes.end(), data, data + (clocked - t.bytes.size()));
  }
  const size_t on_wire = 1 + clocked;
  ++transactions_;
  bytes_on_wire_ += on_wire;
  // The bus time of the last transaction's shape, kept: a frame is 34 transactions alike, and
  // this saves a 64-bit division each.
  if (on_wire != last_bytes_ || clock_hz != last_hz_) {
    last_bytes_ = on_wire;
    last_hz_ = clock_hz;
    last_ns_ = transaction_ns(clock_hz, on_wire);
  }
  clock_.advance(last_ns_);
  if (address_acked) device->end();
  if (observed && observer_) {
    scratch_.end_ns = clock_.now_ns();
    observer_(scratch_);
  }
  return result;
}

}  // namespace board
