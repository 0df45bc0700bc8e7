// The board's USB device as a host sees it: its descriptors decoded in the layout of
// `lsusb -v`, and the name udev gives its serial port under /dev/serial/by-id/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/usb_descriptors.h"

namespace sim {

// The text of a string descriptor (UTF-16LE; code points above 0x7F as '?').
std::string usb_string_text(const std::vector<uint8_t>& descriptor);

// What `lsusb -v` would print for the device.
std::string describe_usb(const board::UsbDescriptors& descriptors);

// usb-<manufacturer>_<product>_<serial>-if00, with spaces as underscores, as udev names it.
std::string serial_by_id_name(const board::UsbDescriptors& descriptors);

}  // namespace sim
