// The bus capture read by a real logic-analyser decoder (sigrok-cli's I2C decoder): a frame
// as the display kit sent it, and a bus where nobody answers. One run of the firmware in this
// process; the run without a panel is voltmon-sim of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Adafruit_SSD1306.h"
#include "board/clock.h"
#include "sim/subprocess.h"
#include "sim/simulation.h"
#include "capture/vcd.h"
#include "waveform/waveform.h"

namespace {

struct Decoded {
  uint8_t address = 0;
  bool address_acked = false;
  std::vector<uint8_t> data;
  std::vector<bool> data_acked;
};

// sigrok-cli's annotations, one transaction from Start to Stop. Anything on its standard
// error (a wrong channel name, an unreadable file) fails the test.
std::vector<Decoded> sigrok_transactions(const std::string& vcd, std::string* raw_data) {
  const std::vector<std::string> base = {"sigrok-cli", "-I", "vcd", "-i", vcd, "-P", "i2c:scl=scl:sda=sda"};
  std::vector<std::string> annotations = base;
  annotations.insert(annotations.end(), {"-A", "i2c=start:stop:address-write:data-write:ack:nack"});
  const sim::ProcessResult r = sim::run_process(annotations);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<Decoded> out;
  std::istringstream in(r.out);
  std::string line;
  bool after_address = false;
  while (std::getline(in, line)) {
    const std::string text = line.substr(line.find(": ") + 2);
    unsigned value = 0;
    if (text == "Start") {
      out.emplace_back();
    } else if (out.empty() || text == "Stop") {
      continue;
    } else if (std::sscanf(text.c_str(), "Address write: %x", &value) == 1) {
      out.back().address = static_cast<uint8_t>(value);
      after_address = true;
    } else if (std::sscanf(text.c_str(), "Data write: %x", &value) == 1) {
      out.back().data.push_back(static_cast<uint8_t>(value));
      after_address = false;
    } else if (text == "ACK" || text == "NACK") {
      if (after_address)
        out.back().address_acked = text == "ACK";
      else
        out.back().data_acked.push_back(text == "ACK");
      after_address = false;
    }
  }
  if (raw_data) {
    std::vector<std::string> binary = base;
    binary.insert(binary.end(), {"-B", "i2c=data-write"});
    const sim::ProcessResult b = sim::run_process(binary);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.err, "");
    *raw_data = b.out;
  }
  return out;
}

std::string temp_path(const char* name) { return std::string(::testing::TempDir()) + name; }

TEST(BusCapture, DecoderReadsTheLastFrameAsTheDisplayKitSentIt) {
  sim::Simulation simulation(sim::Wiring{});
  std::vector<board::I2cTransaction> sent;
  simulation.hw().i2c().set_observer([&](const board::I2cTransaction& t) { sent.push_back(t); });
  platform::RunLimits limits;
  limits.max_cycles = 3;
  simulation.run(limits);
  Adafruit_SSD1306* display = simulation.firmware_global<Adafruit_SSD1306>("display");
  ASSERT_NE(display, nullptr);
  ASSERT_NE(display->getBuffer(), nullptr);
  const std::vector<uint8_t> kit(display->getBuffer(), display->getBuffer() + 1024);

  // The last frame starts with the page window command; capture from just before it.
  size_t first = sent.size();
  while (first > 0 && !(sent[first - 1].bytes.size() > 1 && sent[first - 1].bytes[0] == 0x00 &&
                        sent[first - 1].bytes[1] == 0x22))
    --first;
  ASSERT_GT(first, 0u);
  const uint64_t from = sent[first - 1].start_ns - 10 * board::kNsPerUs;
  const std::string path = temp_path("frame.vcd");
  {
    std::ofstream file(path, std::ios::binary);
    sim::VcdWriter vcd([&](const char* p, size_t n) { file.write(p, static_cast<std::streamsize>(n)); }, from,
                       board::kNever);
    for (const auto& t : sent) vcd.add(t);
    vcd.finish(sent.back().end_ns + board::kNsPerMs);
  }

  std::string raw;
  const std::vector<Decoded> frame = sigrok_transactions(path, &raw);
  ASSERT_EQ(frame.size(), 36u) << "two command transactions and 34 of display data";
  for (const Decoded& t : frame) {
    EXPECT_EQ(t.address, 0x3C);
    EXPECT_TRUE(t.address_acked);
    EXPECT_EQ(t.data_acked, std::vector<bool>(t.data.size(), true));
  }
  EXPECT_EQ(frame[0].data, (std::vector<uint8_t>{0x00, 0x22, 0x00, 0xFF, 0x21, 0x00}));
  EXPECT_EQ(frame[1].data, (std::vector<uint8_t>{0x00, 0x7F}));
  std::vector<uint8_t> pixels;
  std::string all;
  for (size_t i = 0; i < frame.size(); ++i) {
    all.append(frame[i].data.begin(), frame[i].data.end());
    if (i < 2) continue;
    ASSERT_FALSE(frame[i].data.empty());
    EXPECT_EQ(frame[i].data[0], 0x40) << "data transaction " << i;
    pixels.insert(pixels.end(), frame[i].data.begin() + 1, frame[i].data.end());
  }
  EXPECT_EQ(pixels, kit);
  EXPECT_EQ(raw, all) << "the decoder's raw data bytes are the annotated ones";
  // 1102 bytes on the wire, 36 START and STOP periods, at 400 kHz.
  EXPECT_EQ(sent.back().end_ns - sent[first - 1].start_ns, (36u * 2 + 1102u * 9) * 2500u);
}

TEST(BusCapture, WithoutAPanelEveryAddressIsLeftUnanswered) {
  const std::string vcd = temp_path("no-panel.vcd");
  const std::string serial = temp_path("no-panel.txt");
  const sim::ProcessResult run = sim::run_process(
      {VOLTMON_SIM_PATH, "--no-panel", "--cycles", "1", "--quiet", "--serial", serial, "--i2c-vcd", vcd});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Decoded> all = sigrok_transactions(vcd, nullptr);
  // Start-up: 12 command transactions; two start-up screens and one cycle: 3 frames of 36.
  EXPECT_EQ(all.size(), 12u + 3 * 36);
  for (const Decoded& t : all) {
    EXPECT_EQ(t.address, 0x3C);
    EXPECT_FALSE(t.address_acked);
    EXPECT_TRUE(t.data.empty());
  }
}

}  // namespace
