// The board's USB descriptors, built byte by byte in the order a USB host reads them: device,
// then configuration with its CDC ACM interfaces and endpoints, then the strings. Multi-byte
// fields are little-endian.
#include "board/usb_descriptors.h"

namespace board {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// A string descriptor: length, type 3, then the text in UTF-16LE (these texts are ASCII).
std::vector<uint8_t> string_descriptor(const std::string& text) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(2 + 2 * text.size()), usb::kStringType};
  for (unsigned char c : text) put16(out, c);
  return out;
}

constexpr uint8_t kCdcClass = 0x02;          // communications (device and interface class)
constexpr uint8_t kAcmSubclass = 0x02;       // abstract control model
constexpr uint8_t kCdcDataClass = 0x0A;
constexpr uint8_t kInterruptTransfer = 0x03;
constexpr uint8_t kBulkTransfer = 0x02;
constexpr uint16_t kBulkPacket = 64;
constexpr uint16_t kNotificationPacket = 8;

}  // namespace

std::string chip_id_hex(uint64_t chip_id) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, chip_id >>= 4) text[static_cast<size_t>(i)] = kDigits[chip_id & 0xF];
  return text;
}

UsbDescriptors::UsbDescriptors(uint64_t chip_id) : serial_(chip_id_hex(chip_id)) {
  device_ = {18, usb::kDeviceType};
  put16(device_, 0x0200);  // bcdUSB 2.00
  device_.insert(device_.end(), {kCdcClass, 0x00, 0x00, 64});  // class, subclass, protocol, EP0 size
  put16(device_, usb::kVendorId);
  put16(device_, usb::kProductId);
  put16(device_, 0x0100);  // bcdDevice 1.00
  device_.insert(device_.end(), {usb::kManufacturerString, usb::kProductString, usb::kSerialString, 1});

  std::vector<uint8_t>& c = configuration_;
  // Configuration: total length patched below, 2 interfaces, value 1, no string, bus powered,
  // 100 mA (in units of 2 mA).
  c = {9, usb::kConfigurationType, 0, 0, 2, 1, 0, 0x80, 50};
  // Interface 0: the CDC ACM communications interface, one endpoint.
  c.insert(c.end(), {9, usb::kInterfaceType, 0, 0, 1, kCdcClass, kAcmSubclass, 0x00, usb::kInterfaceString});
  // Header functional descriptor: CDC 1.20.
  c.insert(c.end(), {5, usb::kClassInterfaceType, 0x00});
  put16(c, 0x0120);
  // Call management: no call management of its own, data interface 1.
  c.insert(c.end(), {5, usb::kClassInterfaceType, 0x01, 0x00, 1});
  // Abstract control management: line coding and serial state (Set/Get_Line_Coding,
  // Set_Control_Line_State, Serial_State).
  c.insert(c.end(), {4, usb::kClassInterfaceType, 0x02, 0x02});
  // Union: interface 0 controls interface 1.
  c.insert(c.end(), {5, usb::kClassInterfaceType, 0x06, 0, 1});
  // The notification endpoint: interrupt IN, polled every 16 ms.
  c.insert(c.end(), {7, usb::kEndpointType, usb::kNotificationEndpoint, kInterruptTransfer});
  put16(c, kNotificationPacket);
  c.push_back(16);
  // Interface 1: CDC data, two bulk endpoints.
  c.insert(c.end(), {9, usb::kInterfaceType, 1, 0, 2, kCdcDataClass, 0x00, 0x00, 0});
  c.insert(c.end(), {7, usb::kEndpointType, usb::kDataOutEndpoint, kBulkTransfer});
  put16(c, kBulkPacket);
  c.push_back(0);
  c.insert(c.end(), {7, usb::kEndpointType, usb::kDataInEndpoint, kBulkTransfer});
  put16(c, kBulkPacket);
  c.push_back(0);
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);
  c[3] = static_cast<uint8_t>(c.size() >> 8);

  std::vector<uint8_t> languages = {4, usb::kStringType};
  put16(languages, usb::kLanguageEnglishUs);
  strings_ = {languages, string_descriptor("Generic"), string_descriptor("RP2350"), string_descriptor(serial_),
              string_descriptor("Board CDC")};
}

const std::vector<uint8_t>& UsbDescriptors::string(uint8_t index) const {
  static const std::vector<uint8_t> kNone;
  return index < strings_.size() ? strings_[index] : kNone;
}

}  // namespace board
