// Decoding the board's USB descriptors for --usb-info.
#include "sim/usb_info.h"

#include <cstdio>

namespace sim {

namespace {

uint16_t word(const std::vector<uint8_t>& d, size_t at) {
  return at + 1 < d.size() ? static_cast<uint16_t>(d[at] | d[at + 1] << 8) : 0;
}

std::string bcd(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x.%02x", value >> 8, value & 0xFF);
  return text;
}

const char* class_name(uint8_t code) {
  switch (code) {
    case 0x00: return "(Defined at Interface level)";
    case 0x02: return "Communications";
    case 0x0A: return "CDC Data";
    default: return "";
  }
}

// Lines in lsusb -v's layout, so that a diff with a real board's output shows only what
// differs: a field name at its indent and its value right-aligned to end 25 columns further
// on; a field lsusb names a value of (a class, a string) gives the name after one space, an
// empty one too; the meaning of a bitmap's bits goes on lines of its own beneath it.
class Out {
 public:
  static constexpr size_t kValueEnd = 25;  // columns after the indent, for every field

  // The value ends kValueEnd columns after the indent; `after` follows it as it is.
  void line(int indent, const std::string& field, const std::string& value, const std::string& after = {}) {
    const size_t taken = field.size() + value.size();
    text_ += std::string(static_cast<size_t>(indent), ' ') + field +
             std::string(taken < kValueEnd ? kValueEnd - taken : 1, ' ') + value + after + "\n";
  }
  void num(int indent, const char* field, unsigned value) { line(indent, field, std::to_string(value)); }
  // A field whose value lsusb names: the name after one space, an empty name too.
  void num(int indent, const char* field, unsigned value, const std::string& name) {
    line(indent, field, std::to_string(value), " " + name);
  }
  void hex(int indent, const char* field, unsigned value, int digits, const std::string& after = {}) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    line(indent, field, text, after);
  }
  // A line of what a bitmap's value means, or a sub-field with its value after a 25-column name.
  void heading(int indent, const std::string& title) {
    text_ += std::string(static_cast<size_t>(indent), ' ') + title + "\n";
  }
  void sub(int indent, const std::string& field, const std::string& value) {
    heading(indent, field + std::string(field.size() < kValueEnd ? kValueEnd - field.size() : 1, ' ') + value);
  }
  std::string text_;
};

}  // namespace

std::string usb_string_text(const std::vector<uint8_t>& descriptor) {
  std::string text;
  for (size_t i = 2; i + 1 < descriptor.size() && i < descriptor[0]; i += 2) {
    const uint16_t unit = word(descriptor, i);
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

std::string serial_by_id_name(const board::UsbDescriptors& d) {
  const auto part = [&](uint8_t index) {
    std::string text = usb_string_text(d.string(index));
    for (char& c : text)
      if (c == ' ') c = '_';
    return text;
  };
  return "usb-" + part(board::usb::kManufacturerString) + "_" + part(board::usb::kProductString) + "_" +
         part(board::usb::kSerialString) + "-if00";
}

std::string describe_usb(const board::UsbDescriptors& d) {
  const std::vector<uint8_t>& dev = d.device();
  const auto str = [&](uint8_t index) { return index ? usb_string_text(d.string(index)) : std::string(); };
  Out o;
  char head[160];
  std::snprintf(head, sizeof(head), "Bus 001 Device 002: ID %04x:%04x %s %s\n", word(dev, 8), word(dev, 10),
                str(dev[14]).c_str(), str(dev[15]).c_str());
  o.text_ += head;
  o.heading(0, "Device Descriptor:");
  o.num(2, "bLength", dev[0]);
  o.num(2, "bDescriptorType", dev[1]);
  o.line(2, "bcdUSB", bcd(word(dev, 2)));
  o.num(2, "bDeviceClass", dev[4], class_name(dev[4]));
  o.num(2, "bDeviceSubClass", dev[5], "");
  o.num(2, "bDeviceProtocol", dev[6], "");
  o.num(2, "bMaxPacketSize0", dev[7]);
  o.hex(2, "idVendor", word(dev, 8), 4, " ");
  o.hex(2, "idProduct", word(dev, 10), 4, " ");
  o.line(2, "bcdDevice", bcd(word(dev, 12)));
  o.num(2, "iManufacturer", dev[14], str(dev[14]));
  o.num(2, "iProduct", dev[15], str(dev[15]));
  o.num(2, "iSerial", dev[16], str(dev[16]));
  o.num(2, "bNumConfigurations", dev[17]);

  // The configuration: each descriptor by its type, in the order they come.
  const std::vector<uint8_t>& c = d.configuration();
  uint8_t interface_class = 0;
  for (size_t at = 0; at + 1 < c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
    const uint8_t* p = &c[at];
    switch (p[1]) {
      case board::usb::kConfigurationType:
        o.heading(2, "Configuration Descriptor:");
        o.num(4, "bLength", p[0]);
        o.num(4, "bDescriptorType", p[1]);
        o.hex(4, "wTotalLength", word(c, at + 2), 4);
        o.num(4, "bNumInterfaces", p[4]);
        o.num(4, "bConfigurationValue", p[5]);
        o.num(4, "iConfiguration", p[6], str(p[6]));
        o.hex(4, "bmAttributes", p[7], 2);
        o.heading(6, (p[7] & 0x40) ? "Self Powered" : "(Bus Powered)");
        if (p[7] & 0x20) o.heading(6, "Remote Wakeup");
        o.line(4, "MaxPower", std::to_string(p[8] * 2), "mA");
        break;
      case board::usb::kInterfaceType:
        interface_class = p[5];
        o.heading(4, "Interface Descriptor:");
        o.num(6, "bLength", p[0]);
        o.num(6, "bDescriptorType", p[1]);
        o.num(6, "bInterfaceNumber", p[2]);
        o.num(6, "bAlternateSetting", p[3]);
        o.num(6, "bNumEndpoints", p[4]);
        o.num(6, "bInterfaceClass", p[5], class_name(p[5]));
        o.num(6, "bInterfaceSubClass", p[6], p[5] == 0x02 && p[6] == 0x02 ? "Abstract (modem)" : "");
        o.num(6, "bInterfaceProtocol", p[7], "");
        o.num(6, "iInterface", p[8], str(p[8]));
        break;
      case board::usb::kClassInterfaceType:
        if (interface_class != 0x02) break;
        switch (p[2]) {
          case 0x00:
            o.heading(6, "CDC Header:");
            o.line(8, "bcdCDC", bcd(word(c, at + 3)));
            break;
          case 0x01:
            o.heading(6, "CDC Call Management:");
            o.hex(8, "bmCapabilities", p[3], 2);
            o.num(8, "bDataInterface", p[4]);
            break;
          case 0x02:
            o.heading(6, "CDC ACM:");
            o.hex(8, "bmCapabilities", p[3], 2);
            if (p[3] & 0x02) o.heading(10, "line coding and serial state");
            break;
          case 0x06:
            o.heading(6, "CDC Union:");
            o.num(8, "bMasterInterface", p[3]);
            o.num(8, "bSlaveInterface", p[4]);
            break;
          default: break;
        }
        break;
      case board::usb::kEndpointType: {
        static const char* const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
        char address[32];
        std::snprintf(address, sizeof(address), "  EP %u %s", p[2] & 0x0F, (p[2] & 0x80) ? "IN" : "OUT");
        o.heading(6, "Endpoint Descriptor:");
        o.num(8, "bLength", p[0]);
        o.num(8, "bDescriptorType", p[1]);
        o.hex(8, "bEndpointAddress", p[2], 2, address);
        o.num(8, "bmAttributes", p[3]);
        // The kinds of an isochronous endpoint are not told apart: the board has none.
        o.sub(10, "Transfer Type", kTypes[p[3] & 3]);
        o.sub(10, "Synch Type", "None");
        o.sub(10, "Usage Type", "Data");
        o.hex(8, "wMaxPacketSize", word(c, at + 4), 4, "  1x " + std::to_string(word(c, at + 4) & 0x7FF) + " bytes");
        o.num(8, "bInterval", p[6]);
        break;
      }
      default: break;
    }
  }
  o.text_ += "\n/dev/serial/by-id/" + serial_by_id_name(d) + "\n";
  return o.text_;
}

}  // namespace sim
