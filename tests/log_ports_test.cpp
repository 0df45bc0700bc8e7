// Finding the device among a PC's serial ports, from a list handed in as the system would
// give it: only the device's USB identity counts, and a choice that cannot be made says what
// was found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/ports.h"
#include "sim/error.h"

namespace {

using logger::PortInfo;

PortInfo usb(const std::string& path, int vid, int pid, const std::string& serial) {
  PortInfo p;
  p.path = path;
  p.usb = true;
  p.vendor_id = vid;
  p.product_id = pid;
  p.manufacturer = "Generic";
  p.product = "RP2350";
  p.serial_number = serial;
  return p;
}

PortInfo plain(const std::string& path) {
  PortInfo p;
  p.path = path;
  return p;
}

logger::PortLister fixed(std::vector<PortInfo> ports) {
  return [ports] { return ports; };
}

std::string failure(const logger::PortLister& lister) {
  try {
    logger::choose_device(lister);
  } catch (const sim::UsageError& e) {
    return e.what();
  }
  return "";
}

TEST(DevicePorts, OnlyTheDevicesUsbIdentityIsKept) {
  const std::vector<PortInfo> all = {
      plain("/dev/ttyS0"),
      usb("/dev/ttyACM0", 0x2E8A, 0x000A, "E6614103E7"),  // a board with another firmware
      usb("/dev/ttyACM1", 0x2E8A, 0xF00F, "DE6214A38B2C1A2F"),
      usb("/dev/ttyUSB0", 0x0403, 0xF00F, "A10K"),  // another maker's product number
      usb("/dev/ttyACM2", 0x2E8A, 0xF00F, "1122334455667788"),
  };
  const std::vector<PortInfo> devices = logger::device_ports(all);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, "/dev/ttyACM1");
  EXPECT_EQ(devices[1].path, "/dev/ttyACM2");
  EXPECT_EQ(logger::describe(devices[0]), "/dev/ttyACM1  serial DE6214A38B2C1A2F  Generic RP2350");
  PortInfo bare = plain("/dev/ttyS0");
  EXPECT_EQ(logger::describe(bare), "/dev/ttyS0");
}

TEST(DevicePorts, WithNoPortNamedTheOnlyDeviceIsTakenOrTheChoiceExplained) {
  EXPECT_EQ(logger::choose_device(fixed({plain("/dev/ttyS0"), usb("/dev/ttyACM3", 0x2E8A, 0xF00F, "AB")})).path,
            "/dev/ttyACM3");

  const std::string none = failure(fixed({plain("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6001, "X")}));
  EXPECT_NE(none.find("no voltmon device (USB 2e8a:f00f) found"), std::string::npos) << none;
  EXPECT_NE(none.find("/dev/ttyS0 /dev/ttyUSB0"), std::string::npos) << "it names what is there: " << none;

  const std::string empty = failure(fixed({}));
  EXPECT_NE(empty.find("the system has no serial ports"), std::string::npos) << empty;

  const std::string several =
      failure(fixed({usb("/dev/ttyACM0", 0x2E8A, 0xF00F, "AA"), usb("/dev/ttyACM1", 0x2E8A, 0xF00F, "BB")}));
  EXPECT_NE(several.find("2 voltmon devices found, name one:"), std::string::npos) << several;
  EXPECT_NE(several.find("/dev/ttyACM0  serial AA"), std::string::npos) << several;
  EXPECT_NE(several.find("/dev/ttyACM1  serial BB"), std::string::npos) << several;
}

TEST(DevicePorts, AfterAReplugTheSameDeviceIsFoundUnderItsNewName) {
  const PortInfo before = usb("/dev/ttyACM0", 0x2E8A, 0xF00F, "BB");
  // Another device took the old name; ours came back as ACM2.
  EXPECT_EQ(logger::find_again(
                fixed({usb("/dev/ttyACM0", 0x2E8A, 0xF00F, "AA"), usb("/dev/ttyACM2", 0x2E8A, 0xF00F, "BB")}), before),
            "/dev/ttyACM2");
  EXPECT_EQ(logger::find_again(fixed({}), before), "") << "not back yet";
  EXPECT_EQ(logger::find_again(
                fixed({usb("/dev/ttyACM0", 0x2E8A, 0xF00F, "AA"), usb("/dev/ttyACM1", 0x2E8A, 0xF00F, "CC")}), before),
            "")
      << "two strangers: neither is taken";
  PortInfo anonymous = before;
  anonymous.serial_number.clear();
  EXPECT_EQ(logger::find_again(fixed({usb("/dev/ttyACM5", 0x2E8A, 0xF00F, "")}), anonymous), "/dev/ttyACM5");
}

TEST(DevicePorts, TheSystemListCanBeTaken) {
  // Whatever this machine has, listing works and every entry has a path.
  for (const PortInfo& p : logger::system_ports()) EXPECT_FALSE(p.path.empty());
}

}  // namespace
