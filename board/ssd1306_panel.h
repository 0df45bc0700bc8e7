// The 128x64 OLED module of the board: an SSD1306 controller and its panel, a device on the
// I2C bus (address 0x3C on this board).
//
// The model decodes the byte stream exactly as the controller does (control bytes, commands
// with their arguments, display data), keeps the 1 KiB display RAM (GDDRAM), and computes the
// picture the panel would show from the RAM through the controller's settings.
//
// Geometry of the module, as wired on this board:
// - Columns. The panel's column x (0 = left) is on segment output SEG(127 - x). With segment
//   remap A1 the controller drives SEG0 from RAM column 127, so the panel's column x shows RAM
//   column x; with A0 (SEG0 from RAM column 0) the picture is mirrored left to right.
// - Rows. The panel's row y (0 = top) is on COM output COM(63 - y). With the remapped COM scan
//   C8 the controller scans from COM63 down to COM0, so the panel's row y is scanned as logical
//   row y; with the normal scan C0 (COM0 first) row y is logical row 63 - y, the picture is
//   upside down.
// - Display offset and start line. Logical row m is driven at row count k = (m + offset) mod 64
//   of the scan; row counts above the multiplex ratio register (mux, 63 for 64 rows) are not
//   scanned at all and stay dark. Row count k shows RAM row (k + start line) mod 64.
//   With 64 rows scanned both settings move the picture up by their value; with fewer rows the
//   start line rolls the RAM through a fixed band of lit rows, while the offset moves the band
//   itself (together with its content).
//   So A1 + C8 with start line 0 and offset 0 is the orientation where the picture equals the
//   display RAM read as a frame buffer: page-major, one byte per column of a page, bit 0 on top.
// - The COM pins configuration (DA) is recorded but not applied: the module is wired for the
//   alternative COM pin layout of its power-on value 0x12.
// - Scrolling is not modelled: the scroll set-up commands (26/27, 29/2A, A3) take their
//   argument bytes and change nothing, and activating a scroll (2F) only sets scroll_active();
//   the picture stays where the RAM puts it. scroll_commands() counts these commands, so a
//   run that scrolls can say that its pictures do not show it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "board/i2c.h"

namespace board {

class Ssd1306Panel final : public I2cDevice {
 public:
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  static constexpr int kPages = kHeight / 8;
  static constexpr size_t kRamBytes = kWidth * kPages;  // 1024

  // Memory addressing mode (command 20).
  enum class AddressingMode : uint8_t { horizontal = 0, vertical = 1, page = 2 };

  Ssd1306Panel() = default;

  // --- The bus side. The controller acknowledges its address and every byte. ---
  bool begin_write() override;
  bool write_byte(uint8_t byte) override;
  size_t write_bytes(const uint8_t* data, size_t length) override;
  size_t write_bytes_after(uint8_t first, const uint8_t* data, size_t length) override;
  // A frame's data writes, in horizontal mode with a window of whole RAM rows: every write up
  // to the one that completes the window, as one copy into the RAM.
  size_t write_block(uint8_t first, const uint8_t* data, size_t length, size_t chunk) override;
  void end() override;
  // Power loss: registers and decoder back to their power-on values, the display off (dark)
  // and its RAM cleared. The model's counts and its frame listener stay.
  void power_on_reset() override;

  // --- What the panel shows. ---
  // The picture in the display kit's frame buffer layout: pixel (x, y) is bit (y % 8) of byte
  // x + 128 * (y / 8); a set bit is a lit pixel.
  void visible_image(uint8_t out[kRamBytes]) const;
  // One pixel of the picture, x right from the left edge, y down from the top; false (dark)
  // outside the panel.
  bool visible_pixel(int x, int y) const;

  // The display RAM, page-major: byte column + 128 * page, bit 0 on top of the page.
  const uint8_t* gddram() const { return ram_.data(); }

  // --- Controller registers. ---
  bool display_on() const { return display_on_; }        // AF (true) / AE
  bool charge_pump_on() const { return charge_pump_; }    // 8D 14 / 8D 10
  uint8_t contrast() const { return contrast_; }          // 81
  bool inverse() const { return inverse_; }               // A7 (true) / A6
  bool entire_display_on() const { return entire_on_; }   // A5 (true) / A4
  bool segment_remap() const { return segment_remap_; }   // A1 (true) / A0
  bool com_scan_remapped() const { return com_remap_; }   // C8 (true) / C0
  uint8_t start_line() const { return start_line_; }      // 40..7F, 0..63
  uint8_t display_offset() const { return offset_; }      // D3, 0..63
  uint8_t multiplex() const { return mux_; }              // A8, rows scanned minus one
  uint8_t clock_divide() const { return clock_divide_; }  // D5
  uint8_t precharge() const { return precharge_; }        // D9
  uint8_t vcomh() const { return vcomh_; }                // DB
  uint8_t com_pins() const { return com_pins_; }          // DA
  bool scroll_active() const { return scroll_active_; }   // 2F (true) / 2E
  AddressingMode addressing_mode() const { return mode_; }
  // The write pointer and the column / page windows (commands 21 and 22).
  uint8_t column_pointer() const { return column_; }
  uint8_t page_pointer() const { return page_; }
  uint8_t column_start() const { return column_start_; }
  uint8_t column_end() const { return column_end_; }
  uint8_t page_start() const { return page_start_; }
  uint8_t page_end() const { return page_end_; }

  // --- Diagnostics. ---
  // Command bytes that are not in the controller's command list (they take no arguments).
  uint64_t unknown_commands() const { return unknown_total_; }
  // How often one opcode arrived as an unknown command (0 for every known opcode).
  uint32_t unknown_command_count(uint8_t opcode) const { return unknown_counts_[opcode]; }
  // The most recent unknown command byte (meaningful once unknown_commands() > 0).
  uint8_t last_unknown_command() const { return last_unknown_; }
  // The controller's name for a command opcode, nullptr if it is not a known command.
  static const char* command_name(uint8_t opcode);
  // Scroll set-up and scroll activation commands received (scrolling is not modelled).
  uint64_t scroll_commands() const { return scroll_commands_; }

  uint64_t data_bytes() const { return data_bytes_; }
  uint64_t frames_completed() const { return frames_; }

  // Called at STOP of every transaction during which the write pointer wrapped past the end
  // of its window, that is a whole window of data was written (one full frame when the window
  // is the whole screen). In page addressing mode that is the column pointer wrapping on the
  // last page of the page window.
  void set_frame_listener(std::function<void()> listener) { frame_listener_ = std::move(listener); }

 private:
  // Where the next byte of the transaction goes.
  enum class Rx : uint8_t {
    idle,            // no transaction addressed to the controller
    control,         // the next byte is a control byte
    single_command,  // Co = 1, D/C# = 0: one command byte, then a control byte
    single_data,     // Co = 1, D/C# = 1: one data byte, then a control byte
    command_stream,  // Co = 0, D/C# = 0: commands up to STOP
    data_stream,     // Co = 0, D/C# = 1: display data up to STOP
  };

  // What follows a control byte.
  static Rx after_control(uint8_t byte);
  void receive(uint8_t byte);
  // The decoder, byte by byte up to a data stream in horizontal mode.
  [[gnu::noinline]] size_t decode(const uint8_t* data, size_t length);
  // Display data in horizontal mode, a row of the window at a time.
  [[gnu::noinline]] size_t store_rows(const uint8_t* data, size_t length);
  void command_byte(uint8_t byte);
  // The command bytes of a command stream up to its STOP.
  void commands(const uint8_t* data, size_t length);
  // A known command (`what`: its action in the command list) with its arguments.
  void execute(uint8_t what, uint8_t opcode, const uint8_t* args);
  void data_byte(uint8_t byte);
  void advance_pointer();

  std::array<uint8_t, kRamBytes> ram_{};

  // Power-on values of the registers.
  bool display_on_ = false;
  bool charge_pump_ = false;
  uint8_t contrast_ = 0x7F;
  bool inverse_ = false;
  bool entire_on_ = false;
  bool segment_remap_ = false;
  bool com_remap_ = false;
  uint8_t start_line_ = 0;
  uint8_t offset_ = 0;
  uint8_t mux_ = 63;
  uint8_t clock_divide_ = 0x80;
  uint8_t precharge_ = 0x22;
  uint8_t vcomh_ = 0x20;
  uint8_t com_pins_ = 0x12;
  bool scroll_active_ = false;
  AddressingMode mode_ = AddressingMode::page;
  uint8_t column_ = 0;
  uint8_t page_ = 0;
  uint8_t column_start_ = 0;
  uint8_t column_end_ = kWidth - 1;
  uint8_t page_start_ = 0;
  uint8_t page_end_ = kPages - 1;

  // Decoder state; everything but the RAM and the registers is dropped at STOP.
  Rx rx_ = Rx::idle;
  uint8_t pending_opcode_ = 0;  // a command still waiting for arguments
  uint8_t pending_needed_ = 0;  // its argument count, 0 when nothing is pending
  uint8_t pending_got_ = 0;
  std::array<uint8_t, 6> args_{};  // the longest argument list: horizontal scroll set-up
  bool wrapped_ = false;  // the write pointer wrapped past its window in this transaction

  uint64_t unknown_total_ = 0;
  std::array<uint32_t, 256> unknown_counts_{};
  uint8_t last_unknown_ = 0;
  uint64_t scroll_commands_ = 0;
  uint64_t data_bytes_ = 0;
  uint64_t frames_ = 0;
  std::function<void()> frame_listener_;
};

}  // namespace board
