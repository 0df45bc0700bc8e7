// The USB descriptors the board's device presents to a host, as the bytes that go over the
// wire: the device descriptor, the configuration descriptor with its one CDC ACM function
// (a communications interface with its functional descriptors and notification endpoint, a
// data interface with its bulk endpoints), and the string descriptors in UTF-16LE.
//
// Identity: vendor 0x2E8A, product 0xF00F, device class 2 (communications); manufacturer
// "Generic", product "RP2350", the chip's unique ID in hexadecimal (16 upper-case digits) as
// the serial number, and "Board CDC" naming the communications interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

namespace usb {
// Descriptor types.
constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kStringType = 3;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kClassInterfaceType = 0x24;  // CS_INTERFACE: a CDC functional descriptor

constexpr uint16_t kVendorId = 0x2E8A;
constexpr uint16_t kProductId = 0xF00F;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

// String indices.
constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint8_t kSerialString = 3;
constexpr uint8_t kInterfaceString = 4;

// Endpoint addresses (bit 7: IN, towards the host).
constexpr uint8_t kNotificationEndpoint = 0x81;
constexpr uint8_t kDataOutEndpoint = 0x02;
constexpr uint8_t kDataInEndpoint = 0x82;
}  // namespace usb

class UsbDescriptors {
 public:
  explicit UsbDescriptors(uint64_t chip_id);

  const std::vector<uint8_t>& device() const { return device_; }
  const std::vector<uint8_t>& configuration() const { return configuration_; }
  // String descriptor `index` (0: the list of languages); empty if there is none.
  const std::vector<uint8_t>& string(uint8_t index) const;
  size_t string_count() const { return strings_.size(); }

  // The serial number's text: the chip ID in hexadecimal.
  const std::string& serial() const { return serial_; }

 private:
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::vector<std::vector<uint8_t>> strings_;
  std::string serial_;
};

// The chip ID as the serial number shows it: 16 upper-case hexadecimal digits.
std::string chip_id_hex(uint64_t chip_id);

}  // namespace board
