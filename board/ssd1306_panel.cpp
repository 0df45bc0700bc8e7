// The SSD1306 model: its command list, the byte-stream decoder and the picture it shows.
#include "board/ssd1306_panel.h"

#include <algorithm>
#include <cstring>

namespace board {

namespace {

// What a command does once all its arguments have arrived.
enum class Op : uint8_t {
  column_low,       // page mode: lower nibble of the column pointer
  column_high,      // page mode: upper nibble of the column pointer
  addressing_mode,  // horizontal / vertical / page
  column_window,    // column start and end address
  page_window,      // page start and end address
  scroll,           // deactivate / activate scroll
  scroll_setup,     // scroll areas and speeds: taken, not modelled
  start_line,       // display start line 0..63
  contrast,
  charge_pump,
  segment_remap,
  entire_on,
  inverse,
  multiplex,
  display_power,    // display off / on
  page_pointer,     // page mode: page of the write pointer
  com_scan_normal,
  com_scan_remapped,
  display_offset,
  clock_divide,
  precharge,
  com_pins,
  vcomh,
  nop,
};

struct Command {
  uint8_t first;  // opcode, or first opcode of a range
  uint8_t last;   // last opcode of the range (== first for a single opcode)
  uint8_t args;   // argument bytes that follow the opcode
  Op op;
  const char* name;
};

// The controller's command list. Every command byte not covered here is an unknown command;
// it takes no arguments and changes nothing.
constexpr Command kCommands[] = {
    // opcode(s)   args  action                 name
    {0x00, 0x0F, 0, Op::column_low, "lower column start nibble (page mode)"},
    {0x10, 0x1F, 0, Op::column_high, "upper column start nibble (page mode)"},
    {0x20, 0x20, 1, Op::addressing_mode, "memory addressing mode"},  // 0 horiz., 1 vert., 2 page
    {0x21, 0x21, 2, Op::column_window, "column address window"},     // start, end
    {0x22, 0x22, 2, Op::page_window, "page address window"},         // start, end
    {0x26, 0x27, 6, Op::scroll_setup, "continuous horizontal scroll set-up"},  // right / left
    {0x29, 0x2A, 5, Op::scroll_setup, "continuous vertical and horizontal scroll set-up"},
    {0x2E, 0x2F, 0, Op::scroll, "deactivate / activate scroll"},
    {0x40, 0x7F, 0, Op::start_line, "display start line"},
    {0x81, 0x81, 1, Op::contrast, "contrast control"},
    {0x8D, 0x8D, 1, Op::charge_pump, "charge pump setting"},  // 0x14 on, 0x10 off
    {0xA0, 0xA1, 0, Op::segment_remap, "segment remap"},
    {0xA3, 0xA3, 2, Op::scroll_setup, "vertical scroll area"},  // fixed rows, scrolled rows
    {0xA4, 0xA5, 0, Op::entire_on, "resume to RAM / entire display on"},
    {0xA6, 0xA7, 0, Op::inverse, "normal / inverse display"},
    {0xA8, 0xA8, 1, Op::multiplex, "multiplex ratio"},
    {0xAE, 0xAF, 0, Op::display_power, "display off / on"},
    {0xB0, 0xB7, 0, Op::page_pointer, "page start address (page mode)"},
    {0xC0, 0xC0, 0, Op::com_scan_normal, "COM scan normal"},
    {0xC8, 0xC8, 0, Op::com_scan_remapped, "COM scan remapped"},
    {0xD3, 0xD3, 1, Op::display_offset, "display offset"},
    {0xD5, 0xD5, 1, Op::clock_divide, "display clock divide / oscillator frequency"},
    {0xD9, 0xD9, 1, Op::precharge, "pre-charge period"},
    {0xDA, 0xDA, 1, Op::com_pins, "COM pins hardware configuration"},
    {0xDB, 0xDB, 1, Op::vcomh, "VCOMH deselect level"},
    {0xE3, 0xE3, 0, Op::nop, "no operation"},
};

// Every opcode's entry in the list (its place plus one; 0: an unknown command), worked out
// from the list by the compiler: a command byte finds its entry with one look-up.
constexpr size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);
static_assert(kCommandCount < 256, "the index keeps an entry's place in a byte");
struct CommandIndex {
  uint8_t entry[256] = {};
  constexpr CommandIndex() {
    // The first entry of the list that covers an opcode is the one it names.
    for (size_t i = kCommandCount; i-- > 0;)
      for (unsigned opcode = kCommands[i].first; opcode <= kCommands[i].last; ++opcode)
        entry[opcode] = static_cast<uint8_t>(i + 1);
  }
};
constexpr CommandIndex kCommandIndex;

// The index names, for every byte, the entry a walk down the list finds first.
constexpr bool index_agrees_with_list() {
  for (unsigned opcode = 0; opcode < 256; ++opcode) {
    size_t found = 0;
    for (size_t i = 0; i < kCommandCount && found == 0; ++i)
      if (opcode >= kCommands[i].first && opcode <= kCommands[i].last) found = i + 1;
    if (kCommandIndex.entry[opcode] != found) return false;
  }
  return true;
}
static_assert(index_agrees_with_list(), "the command index disagrees with the command list");

const Command* find_command(uint8_t opcode) {
  const uint8_t entry = kCommandIndex.entry[opcode];
  return entry ? &kCommands[entry - 1] : nullptr;
}

}  // namespace

const char* Ssd1306Panel::command_name(uint8_t opcode) {
  const Command* command = find_command(opcode);
  return command ? command->name : nullptr;
}

bool Ssd1306Panel::begin_write() {
  // A command still waiting for its arguments keeps waiting: drivers commonly send a command
  // and its argument in transactions of their own.
  rx_ = Rx::control;
  wrapped_ = false;
  return true;
}

bool Ssd1306Panel::write_byte(uint8_t byte) {
  receive(byte);
  return true;
}

size_t Ssd1306Panel::write_bytes(const uint8_t* data, size_t length) {
  // Within a data stream every further byte of the transaction is data: in horizontal mode
  // the block goes to the RAM row by row (store_rows). Most blocks of a frame end before the
  // last column of the pointer's row: that one copy, with the column moved on, is all
  // store_rows would do for them, so it is done here at once. Anything else is decoded.
  if (rx_ != Rx::data_stream || mode_ != AddressingMode::horizontal) return decode(data, length);
  const size_t last = column_ <= column_end_ ? column_end_ : kWidth - 1;
  if (length > last - column_) return store_rows(data, length);
  std::memcpy(&ram_[static_cast<size_t>(page_) * kWidth + column_], data, length);
  column_ = static_cast<uint8_t>(column_ + length);
  data_bytes_ += length;
  return length;
}

size_t Ssd1306Panel::write_bytes_after(uint8_t first, const uint8_t* data, size_t length) {
  // `first` is the transaction's control byte when the bus sends a frame.
  if (rx_ == Rx::control)
    rx_ = after_control(first);
  else
    receive(first);
  return 1 + write_bytes(data, length);
}

size_t Ssd1306Panel::write_block(uint8_t first, const uint8_t* data, size_t length, size_t chunk) {
  // Writes of display data (a data stream's control byte first) in horizontal mode, whose
  // window spans whole rows of the RAM: the data run through the RAM from the pointer to the
  // end of the window's last page without a break, and the pointer wraps there. Every write
  // up to the one in which it wraps is taken (its STOP completes a frame: none after it);
  // the STOPs before it only end their write, and the next write's START and control byte
  // bring the decoder back to the data stream.
  if (after_control(first) != Rx::data_stream || mode_ != AddressingMode::horizontal || column_start_ != 0 ||
      column_end_ != kWidth - 1)
    return 0;
  const size_t last_page = page_ <= page_end_ ? page_end_ : kPages - 1;
  const size_t at = static_cast<size_t>(page_) * kWidth + column_;
  const size_t room = (last_page + 1) * kWidth - at;  // bytes until the pointer wraps
  const size_t taken = room < length ? std::min(length, (room + chunk - 1) / chunk * chunk) : length;
  const size_t run = std::min(taken, room);
  std::memcpy(&ram_[at], data, run);
  data_bytes_ += run;
  rx_ = Rx::data_stream;
  wrapped_ = false;
  if (run < room) {
    page_ = static_cast<uint8_t>((at + run) / kWidth);
    column_ = static_cast<uint8_t>((at + run) % kWidth);
    return taken;
  }
  page_ = page_start_;
  column_ = 0;
  wrapped_ = true;
  store_rows(data + run, taken - run);  // what the last write has after the wrap
  return taken;
}

size_t Ssd1306Panel::decode(const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length;) {
    if (rx_ == Rx::data_stream && mode_ == AddressingMode::horizontal) {
      store_rows(data + at, length - at);
      break;
    }
    if (rx_ == Rx::command_stream) {
      commands(data + at, length - at);
      break;
    }
    receive(data[at++]);
  }
  return length;  // the controller acknowledges every byte
}

// Within a command stream every byte up to STOP is a command byte (no command changes where
// the bytes go), as receive() would take them one by one.
void Ssd1306Panel::commands(const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length; ++at) command_byte(data[at]);
}

// Display data in horizontal addressing mode: each part of the block up to the last column of
// the pointer's row in the window as one copy with the pointer moved once. Byte by byte,
// data_byte() would store each at the pointer and advance_pointer() would step the column
// along the row (nothing else changes until the row's last column); only at that column does
// the pointer wrap to the next page or back to the window's start, so that one advance is
// done the byte-wise way. A frame's blocks (31 bytes) mostly end within a row: one copy each.
size_t Ssd1306Panel::store_rows(const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length;) {
    const size_t last = column_ <= column_end_ ? column_end_ : kWidth - 1;
    const size_t room = last - column_ + 1;
    const size_t n = std::min(length - at, room);
    std::memcpy(&ram_[static_cast<size_t>(page_) * kWidth + column_], data + at, n);
    data_bytes_ += n;
    at += n;
    if (n < room) {
      column_ = static_cast<uint8_t>(column_ + n);
    } else {
      column_ = static_cast<uint8_t>(last);
      advance_pointer();
    }
  }
  return length;
}

Ssd1306Panel::Rx Ssd1306Panel::after_control(uint8_t byte) {
  // Co (bit 7): one byte follows, then another control byte. D/C# (bit 6): data or command.
  // The low six bits carry no meaning.
  static constexpr Rx kNext[4] = {Rx::command_stream, Rx::data_stream, Rx::single_command, Rx::single_data};
  return kNext[byte >> 6];
}

void Ssd1306Panel::receive(uint8_t byte) {
  switch (rx_) {
    case Rx::idle:
      // Not addressed: the byte is not for this controller.
      break;
    case Rx::control:
      rx_ = after_control(byte);
      break;
    case Rx::single_command:
      command_byte(byte);
      rx_ = Rx::control;
      break;
    case Rx::single_data:
      data_byte(byte);
      rx_ = Rx::control;
      break;
    case Rx::command_stream:
      command_byte(byte);
      break;
    case Rx::data_stream:
      data_byte(byte);
      break;
  }
}

void Ssd1306Panel::end() {
  // STOP ends the control state: the next transaction starts with a control byte. The
  // command decoder is not part of the bus interface and keeps a half-received command.
  rx_ = Rx::idle;
  if (wrapped_) {
    wrapped_ = false;
    ++frames_;
    if (frame_listener_) frame_listener_();
  }
}

void Ssd1306Panel::power_on_reset() {
  // A fresh controller, with the model's own bookkeeping carried over.
  Ssd1306Panel fresh;
  fresh.unknown_total_ = unknown_total_;
  fresh.unknown_counts_ = unknown_counts_;
  fresh.last_unknown_ = last_unknown_;
  fresh.data_bytes_ = data_bytes_;
  fresh.frames_ = frames_;
  fresh.frame_listener_ = std::move(frame_listener_);
  *this = std::move(fresh);
}

// Arguments travel as command bytes. Display data in between (Co framing) goes to the RAM and
// leaves the waiting command alone.
void Ssd1306Panel::command_byte(uint8_t byte) {
  if (pending_needed_ != 0) {
    args_[pending_got_++] = byte;
    if (pending_got_ == pending_needed_) {
      pending_needed_ = 0;
      pending_got_ = 0;
      execute(static_cast<uint8_t>(find_command(pending_opcode_)->op), pending_opcode_, args_.data());
    }
    return;
  }
  const Command* command = find_command(byte);
  if (command == nullptr) {
    ++unknown_total_;
    ++unknown_counts_[byte];
    last_unknown_ = byte;
    return;
  }
  if (command->args == 0) {
    execute(static_cast<uint8_t>(command->op), byte, nullptr);
    return;
  }
  pending_opcode_ = byte;
  pending_needed_ = command->args;
  pending_got_ = 0;
}

void Ssd1306Panel::execute(uint8_t what, uint8_t opcode, const uint8_t* args) {
  const bool low_bit = (opcode & 0x01) != 0;
  switch (static_cast<Op>(what)) {
    case Op::column_low:
      if (mode_ == AddressingMode::page) {
        column_ = static_cast<uint8_t>((column_ & 0x70) | (opcode & 0x0F));
      }
      break;
    case Op::column_high:
      // Columns stop at 127: the top bit of the nibble does not exist.
      if (mode_ == AddressingMode::page) {
        column_ = static_cast<uint8_t>(((opcode & 0x07) << 4) | (column_ & 0x0F));
      }
      break;
    case Op::addressing_mode:
      // The fourth value is invalid; the controller keeps its mode.
      if ((args[0] & 0x03) != 0x03) mode_ = static_cast<AddressingMode>(args[0] & 0x03);
      break;
    case Op::column_window:
      column_start_ = args[0] & 0x7F;
      column_end_ = args[1] & 0x7F;
      // In horizontal and vertical mode the pointer restarts at the window start.
      if (mode_ != AddressingMode::page) column_ = column_start_;
      break;
    case Op::page_window:
      page_start_ = args[0] & 0x07;
      page_end_ = args[1] & 0x07;
      if (mode_ != AddressingMode::page) page_ = page_start_;
      break;
    case Op::scroll:
      // Scrolling itself is not modelled (see the header).
      scroll_active_ = low_bit;
      if (low_bit) ++scroll_commands_;
      break;
    case Op::scroll_setup:
      ++scroll_commands_;
      break;
    case Op::start_line:
      start_line_ = opcode & 0x3F;
      break;
    case Op::contrast:
      contrast_ = args[0];
      break;
    case Op::charge_pump:
      charge_pump_ = (args[0] & 0x04) != 0;
      break;
    case Op::segment_remap:
      segment_remap_ = low_bit;
      break;
    case Op::entire_on:
      entire_on_ = low_bit;
      break;
    case Op::inverse:
      inverse_ = low_bit;
      break;
    case Op::multiplex:
      // Ratios below 16 rows are invalid entries; the controller keeps its ratio.
      if ((args[0] & 0x3F) >= 15) mux_ = args[0] & 0x3F;
      break;
    case Op::display_power:
      display_on_ = low_bit;
      break;
    case Op::page_pointer:
      if (mode_ == AddressingMode::page) page_ = opcode & 0x07;
      break;
    case Op::com_scan_normal:
      com_remap_ = false;
      break;
    case Op::com_scan_remapped:
      com_remap_ = true;
      break;
    case Op::display_offset:
      offset_ = args[0] & 0x3F;
      break;
    case Op::clock_divide:
      clock_divide_ = args[0];
      break;
    case Op::precharge:
      precharge_ = args[0];
      break;
    case Op::com_pins:
      com_pins_ = args[0];
      break;
    case Op::vcomh:
      vcomh_ = args[0];
      break;
    case Op::nop:
      break;
  }
}

void Ssd1306Panel::data_byte(uint8_t byte) {
  ram_[static_cast<size_t>(page_) * kWidth + column_] = byte;
  ++data_bytes_;
  advance_pointer();
}

// The pointer leaves a window at its end address, or at the last column / page of the RAM if
// the end lies before the start; it then returns to the start address.
void Ssd1306Panel::advance_pointer() {
  const bool column_at_end = column_ == column_end_ || column_ == kWidth - 1;
  const bool page_at_end = page_ == page_end_ || page_ == kPages - 1;
  switch (mode_) {
    case AddressingMode::horizontal:
      if (!column_at_end) {
        ++column_;
        break;
      }
      column_ = column_start_;
      if (!page_at_end) {
        ++page_;
        break;
      }
      page_ = page_start_;
      wrapped_ = true;
      break;
    case AddressingMode::vertical:
      if (!page_at_end) {
        ++page_;
        break;
      }
      page_ = page_start_;
      if (!column_at_end) {
        ++column_;
        break;
      }
      column_ = column_start_;
      wrapped_ = true;
      break;
    case AddressingMode::page:
      // The column wraps to the window start; the page stays.
      if (!column_at_end) {
        ++column_;
        break;
      }
      column_ = column_start_;
      if (page_ == page_end_) wrapped_ = true;
      break;
  }
}

bool Ssd1306Panel::visible_pixel(int x, int y) const {
  if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return false;
  if (!display_on_ || !charge_pump_) return false;
  // Panel row -> logical COM row -> row count of the scan -> RAM row (see the header).
  const int logical_row = com_remap_ ? y : kHeight - 1 - y;
  const int row_count = (logical_row + offset_) % kHeight;
  if (row_count > mux_) return false;  // not scanned
  if (entire_on_) return true;
  const int ram_row = (row_count + start_line_) % kHeight;
  const int ram_column = segment_remap_ ? x : kWidth - 1 - x;
  const uint8_t byte = ram_[static_cast<size_t>(ram_row / 8) * kWidth + ram_column];
  const bool set = ((byte >> (ram_row % 8)) & 1) != 0;
  return set != inverse_;
}

void Ssd1306Panel::visible_image(uint8_t out[kRamBytes]) const {
  if (display_on_ && charge_pump_ && segment_remap_ && com_remap_ && start_line_ == 0 && offset_ == 0 &&
      mux_ == kHeight - 1 && !entire_on_ && !inverse_) {
    // The orientation in which the picture is the RAM read as a frame buffer (see the header),
    // every row scanned, nothing inverted or forced on: what the pixel walk below would give
    // for each pixel is its RAM bit, so the RAM is the picture.
    std::memcpy(out, ram_.data(), kRamBytes);
    return;
  }
  for (int page = 0; page < kPages; ++page) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t byte = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (visible_pixel(x, page * 8 + bit)) byte = static_cast<uint8_t>(byte | (1u << bit));
      }
      out[page * kWidth + x] = byte;
    }
  }
}

}  // namespace board
