// Fuzz target: the SSD1306 panel model behind the I2C controller. The input is a series of
// bus writes: one byte of head (length in its low 6 bits, 400 kHz or 100 kHz, the address 0x3C
// or a stranger's), then that many bytes. At the end the picture is read back, as the
// recorders do.
#include <cstddef>
#include <cstdint>

#include "board/clock.h"
#include "board/i2c.h"
#include "board/ssd1306_panel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  board::Clock clock;
  board::I2cController bus(clock);
  board::Ssd1306Panel panel;
  bus.attach(0x3C, &panel);
  uint8_t picture[board::Ssd1306Panel::kRamBytes];
  size_t at = 0;
  while (at < size) {
    const uint8_t head = data[at++];
    size_t length = head & 0x3F;
    if (length > size - at) length = size - at;
    bus.set_clock(head & 0x40 ? 400000 : 100000);
    bus.write(head & 0x80 ? 0x3D : 0x3C, data + at, length);
    at += length;
  }
  panel.visible_image(picture);
  return 0;
}
