// The board's USB descriptors, decoded here with a decoder of the test's own (straight from
// the USB 2.0 and CDC layouts) and checked field by field; and --usb-info and --chip-id.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/usb_descriptors.h"
#include "sim/subprocess.h"
#include "sim/usb_info.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: the bytes 0x8A, 0x2E give 0x8A | 0x2E00 = 0x2E8A, the shift binding tighter than
// the or. at() throws on a descriptor that is too short, so the test fails instead of reading past
// the end.
unsigned le16(const Bytes& d, size_t at) { return d.at(at) | d.at(at + 1) << 8; }

// UTF-16LE to UTF-8 for the code points below 0x800 (all these texts need).
std::string utf16(const Bytes& d) {
  // A string descriptor opens with its own length and the type 3, then holds two bytes per
  // character, so its size is even. These are EXPECTs because an ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_EQ(d.at(0), d.size());
  EXPECT_EQ(d.at(1), 3);
  EXPECT_EQ(d.size() % 2, 0u);
  std::string out;
  for (size_t i = 2; i + 1 < d.size(); i += 2) {
    const unsigned u = le16(d, i);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else {
      // Two-byte UTF-8: the top five bits go in the first byte and the low six in the second, so
      // 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

TEST(UsbDescriptors, TheDeviceDescriptorNamesVendorProductClassAndStrings) {
  const board::UsbDescriptors usb(board::Board::kDefaultChipId);
  const Bytes& d = usb.device();
  // Must stop the test on a mismatch, as the plain indexing below has no bounds check.
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);                  // DEVICE
  EXPECT_EQ(le16(d, 2), 0x0200u);      // USB 2.0
  EXPECT_EQ(d[4], 2);                  // communications
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(d[6], 0);
  EXPECT_EQ(d[7], 64);                 // control endpoint packet size
  EXPECT_EQ(le16(d, 8), 0x2E8Au);
  EXPECT_EQ(le16(d, 10), 0xF00Fu);
  EXPECT_EQ(d[17], 1);                 // one configuration
  // The string indexes are taken from the descriptor itself, so this checks that they lead to the
  // right texts, whatever numbers they have.
  EXPECT_EQ(utf16(usb.string(d[14])), "Generic");
  EXPECT_EQ(utf16(usb.string(d[15])), "RP2350");
  EXPECT_EQ(utf16(usb.string(d[16])), "E6614C311B7A2D35");
  // String 0: the languages, US English only.
  const Bytes& languages = usb.string(0);
  // String 0 holds 16-bit language codes, not text, so utf16 is not used on it; two header bytes
  // and one code make four.
  ASSERT_EQ(languages.size(), 4u);
  EXPECT_EQ(languages[1], 3);
  EXPECT_EQ(le16(languages, 2), 0x0409u);
  EXPECT_TRUE(usb.string(9).empty());
}

TEST(UsbDescriptors, TheConfigurationHoldsOneCdcAcmFunction) {
  const board::UsbDescriptors usb(board::Board::kDefaultChipId);
  const Bytes& c = usb.configuration();
  ASSERT_GE(c.size(), 9u);
  EXPECT_EQ(c[1], 2);
  EXPECT_EQ(le16(c, 2), c.size()) << "wTotalLength covers every descriptor";
  EXPECT_EQ(c[4], 2) << "two interfaces";
  EXPECT_EQ(c[5], 1);
  EXPECT_NE(c[7] & 0x80, 0) << "bmAttributes bit 7 is always set";

  // `endpoints` is the count the interface descriptor claims and `endpoint` the descriptors that
  // actually follow it; the checks below compare the two.
  struct Interface {
    unsigned cls, subclass, endpoints, string;
    std::vector<Bytes> functional;
    std::vector<Bytes> endpoint;
  };
  std::map<unsigned, Interface> interfaces;
  // Functional and endpoint descriptors carry no interface number: they belong to the interface
  // descriptor last seen. -1 means none yet, and one arriving then fails the test.
  int current = -1;
  for (size_t at = 9; at < c.size();) {
    const size_t length = c[at];
    // The type is read from the second byte, and a length of zero would keep the loop at the same
    // place for ever.
    ASSERT_GE(length, 2u);
    ASSERT_LE(at + length, c.size()) << "a descriptor runs past the end";
    const Bytes one(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + length));
    switch (one[1]) {
      case 4:
        ASSERT_EQ(length, 9u);
        current = one[2];
        // The values follow the struct's order, not the descriptor's: class, subclass, endpoint
        // count, string index.
        interfaces[one[2]] = {one[5], one[6], one[4], one[8], {}, {}};
        break;
      case 0x24:
        ASSERT_GE(current, 0);
        interfaces[static_cast<unsigned>(current)].functional.push_back(one);
        break;
      case 5:
        ASSERT_GE(current, 0);
        ASSERT_EQ(length, 7u);
        interfaces[static_cast<unsigned>(current)].endpoint.push_back(one);
        break;
      default: ADD_FAILURE() << "unexpected descriptor type " << int(one[1]);
    }
    at += length;
  }
  // Needed before the lookups below, since operator[] on a map quietly adds an empty entry for a
  // missing number.
  ASSERT_EQ(interfaces.size(), 2u);

  const Interface& comm = interfaces[0];
  EXPECT_EQ(comm.cls, 2u);
  EXPECT_EQ(comm.subclass, 2u) << "abstract control model";
  EXPECT_EQ(utf16(usb.string(static_cast<uint8_t>(comm.string))), "Board CDC");
  ASSERT_EQ(comm.functional.size(), 4u);
  // The version is stored low byte first, so 0x20, 0x01 reads as 0x0120, which is 1.20 in BCD.
  EXPECT_EQ(comm.functional[0], (Bytes{5, 0x24, 0x00, 0x20, 0x01})) << "header, CDC 1.20";
  EXPECT_EQ(comm.functional[1], (Bytes{5, 0x24, 0x01, 0x00, 1})) << "call management, data interface 1";
  EXPECT_EQ(comm.functional[2][2], 0x02) << "abstract control management";
  EXPECT_NE(comm.functional[2][3] & 0x02, 0) << "line coding and serial state supported";
  EXPECT_EQ(comm.functional[3], (Bytes{5, 0x24, 0x06, 0, 1})) << "union: 0 controls 1";
  ASSERT_EQ(comm.endpoints, 1u);
  ASSERT_EQ(comm.endpoint.size(), 1u);
  EXPECT_EQ(comm.endpoint[0][2], 0x81) << "notification endpoint, IN";
  EXPECT_EQ(comm.endpoint[0][3], 3) << "interrupt";

  const Interface& data = interfaces[1];
  EXPECT_EQ(data.cls, 0x0Au);
  ASSERT_EQ(data.endpoints, 2u);
  ASSERT_EQ(data.endpoint.size(), 2u);
  for (const Bytes& ep : data.endpoint) {
    EXPECT_EQ(ep[3], 2) << "bulk";
    EXPECT_EQ(le16(ep, 4), 64u);
  }
  // Bit 7 of an endpoint address is the direction and the low bits the number. Equal numbers
  // cancel in the exclusive or, leaving only the direction: 0x82 ^ 0x02 = 0x80.
  EXPECT_EQ(data.endpoint[0][2] ^ data.endpoint[1][2], 0x80) << "one endpoint each way, same number";
}

TEST(UsbDescriptors, TheSerialNumberIsTheChipIdInHexadecimal) {
  const struct {
    uint64_t id;
    const char* serial;
  } cases[] = {{0, "0000000000000000"}, {0x1234ABCDu, "000000001234ABCD"}, {~0ULL, "FFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases) {
    board::Board hw;
    hw.set_chip_id(c.id);
    EXPECT_EQ(utf16(hw.usb().descriptors().string(3)), c.serial);
    EXPECT_EQ(sim::serial_by_id_name(hw.usb().descriptors()), std::string("usb-Generic_RP2350_") + c.serial + "-if00");
  }
}

TEST(UsbInfo, PrintsTheDescriptorsInLsusbsColumnsAndTheByIdName) {
  const sim::ProcessResult r = sim::run_process({VOLTMON_SIM_PATH, "--usb-info", "--chip-id", "0xdeadbeef"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Whole lines as lsusb -v prints them for a real board, so that a diff of the two shows only
  // what differs: values end 25 columns after the field's indent, a named value's name follows
  // one space (an empty name too), bitmaps' meanings go on lines of their own.
  for (const char* line : {
           "Bus 001 Device 002: ID 2e8a:f00f Generic RP2350\n",
           "\n  bLength                18\n",
           "\n  bcdUSB               2.00\n",
           "\n  bDeviceClass            2 Communications\n",
           "\n  bDeviceSubClass         0 \n",
           "\n  idVendor           0x2e8a \n",
           "\n  iSerial                 3 00000000DEADBEEF\n",
           "\n    wTotalLength       0x0043\n",
           "\n    bConfigurationValue     1\n",
           "\n    bmAttributes         0x80\n      (Bus Powered)\n    MaxPower              100mA\n",
           "\n      iInterface              4 Board CDC\n",
           "\n        bcdCDC               1.20\n",
           "\n        bmCapabilities       0x02\n          line coding and serial state\n",
           "\n        bEndpointAddress     0x81  EP 1 IN\n"
           "        bmAttributes            3\n"
           "          Transfer Type            Interrupt\n"
           "          Synch Type               None\n"
           "          Usage Type               Data\n"
           "        wMaxPacketSize     0x0008  1x 8 bytes\n"
           "        bInterval              16\n",
           "\n        bEndpointAddress     0x82  EP 2 IN\n",
           "\n/dev/serial/by-id/usb-Generic_RP2350_00000000DEADBEEF-if00\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // Every field line: its value's last character 25 columns after the indent.
  std::istringstream lines(r.out.substr(r.out.find("Device Descriptor:")));
  // Starts at the device descriptor's heading, as the bus line before it is not laid out in
  // columns.
  for (std::string line; std::getline(lines, line);) {
    const size_t indent = line.find_first_not_of(' ');
    // The empty line is tested first because it has no indent to index with. Field names here
    // start with b, i or w; headings, bitmap meanings and MaxPower do not, and are passed over.
    if (line.empty() || (line[indent] != 'b' && line[indent] != 'i' && line[indent] != 'w')) continue;
    const size_t value = line.find_first_not_of(' ', line.find(' ', indent));
    const size_t end = line.find(' ', value);
    // For "  bLength                18" the indent is 2 and the value ends at 27, so 25. A value
    // with text after it ends at the next space, otherwise at the end of the line.
    EXPECT_EQ((end == std::string::npos ? line.size() : end) - indent, 25u) << line;
  }
}

TEST(UsbInfo, AWrongChipIdIsRefused) {
  // In turn: nothing, a prefix without digits, 17 digits where 64 bits hold 16 hexadecimal ones,
  // letters that are not hexadecimal, and a sign.
  for (const char* bad : {"", "0x", "12345678901234567", "xyz", "-1"}) {
    const sim::ProcessResult r = sim::run_process({VOLTMON_SIM_PATH, "--usb-info", "--chip-id", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--chip-id"), std::string::npos) << r.err;
  }
}

}  // namespace
