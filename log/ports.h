// Finding the device among the PC's serial ports: the ports are listed (by libserialport, or
// by whatever a test hands in) and those whose USB identity is the device's are kept.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace logger {

// The USB identity the device's board sets.
constexpr int kDeviceVendorId = 0x2E8A;
constexpr int kDeviceProductId = 0xF00F;

struct PortInfo {
  std::string path;         // /dev/ttyACM0
  std::string description;  // what the system calls the port
  bool usb = false;         // vendor and product below are known
  int vendor_id = 0;
  int product_id = 0;
  std::string manufacturer;  // USB strings, empty where unknown
  std::string product;
  std::string serial_number;
};

// Where the list of ports comes from: the system's, or a fixed one in a test.
using PortLister = std::function<std::vector<PortInfo>()>;

// Every serial port the system knows, with USB identities, from libserialport. Throws
// sim::UsageError when the system's ports cannot be listed at all.
std::vector<PortInfo> system_ports();

// The ports that are the device (vendor 0x2E8A, product 0xF00F), in the lister's order.
std::vector<PortInfo> device_ports(const std::vector<PortInfo>& ports);

// One line per port for --list: path, serial number, product.
std::string describe(const PortInfo& port);

// The device's port when no port is named: the only one found. None, or several, is a
// sim::UsageError that says what was found.
PortInfo choose_device(const PortLister& lister);

// After the device came back: the port with the same serial number if there is one, else the
// only device. Empty path while it is not there.
std::string find_again(const PortLister& lister, const PortInfo& before);

}  // namespace logger
