// I2C controller 0 of the simulated board and the devices wired to its bus.
//
// The controller only writes (the firmware never reads from the bus). Every transaction is
// START, the 7-bit address with the write bit, the data bytes, STOP. A device that does not
// acknowledge its address ends the transaction right after the address byte; a device that
// stops acknowledging data ends it after the refused byte. Each transaction takes bus time:
// one clock period for START, nine per byte (eight bits and the acknowledge bit) and one for
// STOP, at the clock in force when it begins.
//
// The bytes travel as time passes. A byte reaches the device once its eight bits are on the
// wire, when the device answers it in the acknowledge bit (byte k of a transaction, the
// address byte being byte 0, at the start of period 9 + 9k), and STOP is over at the end of
// the transaction's bus time. Whatever becomes due on the clock
// while a transaction is on the wire runs at its own instant and finds every byte carried by
// then, and no later one: a picture taken then shows exactly those bytes. Something due at the
// very instant a transaction ends finds all of its bytes, but not yet its STOP. A transaction
// that something ends on the way (a power loss, the end of the run) is cut there: the device
// has the bytes carried up to the cut and sees no STOP, and an observer is told of what went
// over the wire up to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace board {

class Clock;

// A device on the bus, seen from the wire: it learns of START with its own address, each data
// byte, and STOP, and answers each byte with ACK (true) or NACK (false).
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // START and this device's address with the write bit; true acknowledges the address.
  virtual bool begin_write() = 0;
  // One data byte of the transaction; true acknowledges it.
  virtual bool write_byte(uint8_t byte) = 0;
  // The data bytes of a transaction handed over at once, as write_byte() would take them one
  // after the other until one is refused. Returns the count acknowledged: `length`, or the
  // count before the refused byte (which went over the wire too). The controller uses this;
  // a device with a faster way to take a block overrides it.
  virtual size_t write_bytes(const uint8_t* data, size_t length);
  // The same for data bytes that are the byte `first` and then `length` bytes at `data`, as
  // write_bytes() would take them joined (the count is of all 1 + length). The controller uses
  // this for transactions sent in chunks behind a common first byte.
  virtual size_t write_bytes_after(uint8_t first, const uint8_t* data, size_t length);
  // Transactions alike, taken at once where the device has a way to: each is START with this
  // device's address, the byte `first`, the next `chunk` bytes of `data` (the last one what is
  // left) and STOP. The device takes as many of the leading transactions as it can, as
  // begin_write(), the bytes and end() for each in turn would give them, acknowledging every
  // byte, except that the last one taken has not had its end() yet: the controller sends it
  // once that transaction's bus time has passed. So a device takes no transaction after one
  // whose STOP would do more than end it (the panel: one that completes a frame). Returns the
  // data bytes of the transactions taken (`first` not counted): 0, the default, takes none and
  // the controller sends them one by one.
  virtual size_t write_block(uint8_t first, const uint8_t* data, size_t length, size_t chunk);
  // STOP: the transaction is over (also sent after a refused byte).
  virtual void end() = 0;
  // The supply came back after a power loss: the device is in its power-on state.
  virtual void power_on_reset() {}
};

// What went over the wire in one transaction, for logic-analyser style observers.
struct I2cTransaction {
  uint64_t start_ns = 0;       // virtual time of the START condition
  uint32_t clock_hz = 0;       // SCL frequency in force
  uint8_t address = 0;         // 7-bit address
  std::vector<uint8_t> bytes;  // data bytes actually clocked out (after the address byte)
  bool address_acked = false;
  size_t bytes_acked = 0;      // data bytes the device acknowledged (the last sent may be NACKed)
  uint64_t end_ns = 0;         // virtual time at the end of the STOP condition, or of the cut
  // Cut at end_ns before its STOP (a power loss, the end of the run): `bytes` holds the data
  // bytes whose first bit had begun by then, `bytes_acked` those acknowledged by then.
  bool cut = false;
};

// Result codes of a write, as the Wire library reports them.
enum class I2cResult : uint8_t { ok = 0, address_nack = 2, data_nack = 3 };

class I2cController {
 public:
  explicit I2cController(Clock& clock) : clock_(clock) {}

  // Attach a device at a 7-bit address (it is not owned). A later attach replaces it.
  void attach(uint8_t address, I2cDevice* device);
  void detach(uint8_t address);

  // The controller's reset state: clock divider at 100 kHz. The wiring stays.
  void reset() { clock_hz_ = kResetClockHz; }
  // Every attached device through a power loss (I2cDevice::power_on_reset).
  void power_cycle_devices();

  static constexpr uint32_t kResetClockHz = 100000;

  // The controller's clock; takes effect for the next transaction.
  void set_clock(uint32_t hz) { clock_hz_ = hz; }
  uint32_t clock_hz() const { return clock_hz_; }

  // One complete write transaction; advances virtual time by its bus time.
  I2cResult write(uint8_t address, const uint8_t* data, size_t length);
  // Write transactions to one address, one after the other: each carries the byte `first`
  // and then the next `chunk` bytes of `data` (the last one what is left). The bus and the
  // devices see exactly what write() called for each transaction in turn would give them; the
  // results are not kept (a chunk of 0 sends nothing). A frame for the panel is sent this way:
  // while nothing is due on the clock before its last STOP and nobody observes the bus, as one
  // operation (one look-up of the device, its block taken at once, one move of the clock).
  void write_chunks(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk);

  // Bus time of a transaction that clocks out `bytes_on_wire` bytes (address byte included).
  static uint64_t transaction_ns(uint32_t clock_hz, size_t bytes_on_wire);
  // When, from its START, byte k of a transaction (0: the address byte) has been carried: the
  // start of its acknowledge bit, rounded as the bus time is.
  static uint64_t byte_carried_ns(uint32_t clock_hz, size_t k);

  // Called after every transaction with what went over the wire.
  void set_observer(std::function<void(const I2cTransaction&)> observer) {
    observer_ = std::move(observer);
  }

  uint64_t transactions() const { return transactions_; }
  uint64_t bytes_on_wire() const { return bytes_on_wire_; }

 private:
  struct Slot {
    uint8_t address;
    I2cDevice* device;
  };
  I2cDevice* find(uint8_t address) const;
  // One transaction whose data bytes are `*first` (unless `first` is nullptr) and then the
  // `length` bytes at `data`.
  I2cResult transfer(uint8_t address, const uint8_t* first, const uint8_t* data, size_t length);
  // transfer() for a device that answers, nobody observing and nothing due on the clock
  // before the transaction's last byte (of `total`) is carried.
  I2cResult transfer_whole(I2cDevice& device, const uint8_t* first, const uint8_t* data, size_t total);
  // transfer() in any case (`device` found at `address`, or nullptr).
  [[gnu::noinline]] I2cResult transfer_any(uint8_t address, I2cDevice* device, const uint8_t* first, const uint8_t* data,
                                           size_t length);
  // The leading transactions of write_chunks() as one operation, if nothing is due before
  // they are over and the device takes them at once; returns the data bytes sent (0: none).
  size_t write_block(uint8_t address, uint8_t first, const uint8_t* data, size_t length, size_t chunk);
  // Tells the observer of a transaction that ends now (or is cut now) after `clocked` data bytes
  // (the first of the bytes copied into scratch_ as it started).
  void report(uint64_t start_ns, uint32_t clock_hz, uint8_t address, size_t clocked, bool address_acked, size_t acked,
              bool cut);

  Clock& clock_;
  uint32_t clock_hz_ = kResetClockHz;
  std::vector<Slot> devices_;
  std::function<void(const I2cTransaction&)> observer_;
  I2cTransaction scratch_;
  uint64_t transactions_ = 0;
  uint64_t bytes_on_wire_ = 0;
};

}  // namespace board
