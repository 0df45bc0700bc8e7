// The PC's serial ports through libserialport, and the choice of the device among them.
#include "log/ports.h"

#include <libserialport.h>

#include <cstdio>

#include "sim/error.h"

namespace logger {

namespace {

// Turns libserialport's port list into PortInfo values and picks the voltmon device out of them by
// USB vendor and product id. choose_device and find_again call the lister anew each time and
// filter its result through device_ports, so a port that has just appeared is seen. choose_device
// throws unless exactly one device is there, while find_again answers absence with an empty path,
// which lets its caller try again. Texts the library cannot supply become empty strings.
std::string text_of(const char* s) { return s ? s : ""; }

}  // namespace

std::vector<PortInfo> system_ports() {
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) {
    // The message is copied into `why` before it is freed, because the exception text is built
    // from it afterwards.
    char* message = sp_last_error_message();
    const std::string why = text_of(message);
    sp_free_error_message(message);
    throw sim::UsageError("cannot list the serial ports: " + why);
  }
  std::vector<PortInfo> ports;
  for (sp_port** p = list; *p; ++p) {
    PortInfo info;
    info.path = text_of(sp_get_port_name(*p));
    info.description = text_of(sp_get_port_description(*p));
    // The ids are asked for only on a USB port. If that query fails, `usb` stays false: the port
    // is still listed, but device_ports passes over it.
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB &&
        sp_get_port_usb_vid_pid(*p, &info.vendor_id, &info.product_id) == SP_OK) {
      info.usb = true;
      info.manufacturer = text_of(sp_get_port_usb_manufacturer(*p));
      info.product = text_of(sp_get_port_usb_product(*p));
      info.serial_number = text_of(sp_get_port_usb_serial(*p));
    }
    ports.push_back(std::move(info));
  }
  sp_free_port_list(list);
  return ports;
}

std::vector<PortInfo> device_ports(const std::vector<PortInfo>& ports) {
  std::vector<PortInfo> devices;
  for (const PortInfo& port : ports)
    if (port.usb && port.vendor_id == kDeviceVendorId && port.product_id == kDeviceProductId) devices.push_back(port);
  return devices;
}

std::string describe(const PortInfo& port) {
  std::string line = port.path;
  if (!port.serial_number.empty()) line += "  serial " + port.serial_number;
  const std::string who = port.manufacturer.empty() ? port.product : port.manufacturer + " " + port.product;
  if (!who.empty() && who != " ") line += "  " + who;
  return line;
}

PortInfo choose_device(const PortLister& lister) {
  const std::vector<PortInfo> all = lister();
  const std::vector<PortInfo> devices = device_ports(all);
  if (devices.size() == 1) return devices.front();
  char identity[32];
  std::snprintf(identity, sizeof(identity), "USB %04x:%04x", kDeviceVendorId, kDeviceProductId);
  if (devices.empty()) {
    std::string message = std::string("no voltmon device (") + identity + ") found";
    if (all.empty()) {
      message += "; the system has no serial ports";
    } else {
      message += "; serial ports present:";
      for (const PortInfo& port : all) message += " " + port.path;
    }
    throw sim::UsageError(message + "; name the port, for example voltmon-log /dev/ttyACM0");
  }
  std::string message = std::to_string(devices.size()) + " voltmon devices found, name one:";
  for (const PortInfo& port : devices) message += "\n  " + describe(port);
  throw sim::UsageError(message);
}

std::string find_again(const PortLister& lister, const PortInfo& before) {
  // A matching serial number wins however many devices are present. Without a match a lone device
  // is taken even if its serial number differs, while two devices give an empty path because the
  // choice would be arbitrary.
  const std::vector<PortInfo> devices = device_ports(lister());
  if (!before.serial_number.empty())
    for (const PortInfo& port : devices)
      if (port.serial_number == before.serial_number) return port.path;
  return devices.size() == 1 ? devices.front().path : "";
}

}  // namespace logger
