// voltmon-m33: one run of the voltmon firmware from power-up on the simulated board, on the
// emulated Cortex-M33. The run is wired as voltmon-sim wires it, from a subset of its options
// on the semihosting command line:
//
//   --seconds S   --cycles N   --input counts:FILE   --serial FILE   --screen FILE.pbm
//   --host reading|none|opens-at:S|stops-reading-at:S   --no-panel   --no-display-memory
//   --power-cycle-at S (up to 8 times; off for 100 ms each)
//   --adc-offset C   --adc-gain P   --adc-noise R   --adc-dnl CODE:WIDTH,...   --seed N
//
// A power cycle is a real reset of the program through the vector table (startup.c): the
// firmware and the platform start again from their initial data and constructors, while the
// simulated board and this wiring, which live outside them, carry the run on.
//
// Files are the host's, reached through semihosting. The serial bytes go to --serial as the
// host receives them, the panel's final picture to --screen as a binary PBM. A summary line
// goes to the host's standard error. Exit status 0, or 2 for a bad command line or input.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/ssd1306_panel.h"
#include "platform/runner.h"
#include "semihost.h"
#include "startup.h"

namespace {

constexpr uint8_t kPanelAddress = 0x3C;
constexpr int kSignalInput = 0;  // GPIO26
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kPowerOffNs = 100000000ULL;
constexpr int kMaxPowerCycles = 8;

enum class HostMode { reading, none, opens_at, stops_reading_at };

struct Options {
  uint64_t stop_at_ns = 10 * kNsPerSecond;
  uint64_t cycles = 0;
  const char* counts = nullptr;
  const char* serial = nullptr;
  const char* screen = nullptr;
  HostMode host = HostMode::reading;
  uint64_t host_at_ns = 0;
  bool no_panel = false;
  bool no_display_memory = false;
  uint64_t power_cycle_at_ns[kMaxPowerCycles] = {};
  int power_cycles = 0;
  board::AdcErrorSettings adc;
  uint64_t seed = board::kDefaultAdcSeed;
};

[[noreturn]] void usage_error(const char* what, const char* text) {
  char message[256];
  std::snprintf(message, sizeof(message), "voltmon-m33: %s '%s'\n", what, text ? text : "");
  semihost_message(message);
  semihost_exit(2);
}

// Seconds as written ("2", "0.75") to nanoseconds, exactly; at most 9 decimals.
bool parse_ns(const char* text, uint64_t& ns) {
  uint64_t whole = 0, fraction = 0, scale = kNsPerSecond;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    if (whole > 10000000) return false;
  }
  if (*p == '.') {
    ++p;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (scale == 1) return false;
      scale /= 10;
      fraction += static_cast<uint64_t>(*p - '0') * scale;
    }
  }
  if (*p != '\0') return false;
  ns = whole * kNsPerSecond + fraction;
  return true;
}

// A whole number that fits in 64 bits (a seed may be any of them).
bool parse_whole(const char* text, uint64_t& n) {
  n = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  return true;
}

// A count of cycles: at most 10000000009.
bool parse_count(const char* text, uint64_t& n) { return parse_whole(text, n) && n <= 10000000009ULL; }

// A decimal number within a converter limit, read as the host simulator reads it (strtod).
bool parse_number(const char* text, const board::AdcLimit& limit, double& v) {
  char* end = nullptr;
  v = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && std::isfinite(v) && limit.problem(v).empty();
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error("missing value after", flag);
      return argv[++i];
    };
    auto adc_number = [&](const board::AdcLimit& limit, double& v) {
      const char* text = value();
      if (!parse_number(text, limit, v)) {
        char what[96];
        std::snprintf(what, sizeof(what), "%s: expected %s, got", flag, limit.expected);
        usage_error(what, text);
      }
    };
    if (std::strcmp(flag, "--seconds") == 0) {
      const char* v = value();
      if (!parse_ns(v, o.stop_at_ns)) usage_error("--seconds: expected seconds, got", v);
    } else if (std::strcmp(flag, "--cycles") == 0) {
      const char* v = value();
      if (!parse_count(v, o.cycles)) usage_error("--cycles: expected a count, got", v);
    } else if (std::strcmp(flag, "--input") == 0) {
      const char* v = value();
      if (!starts_with(v, "counts:") || v[7] == '\0') usage_error("--input: only counts:FILE runs here, got", v);
      o.counts = v + 7;
    } else if (std::strcmp(flag, "--serial") == 0) {
      o.serial = value();
    } else if (std::strcmp(flag, "--screen") == 0) {
      o.screen = value();
    } else if (std::strcmp(flag, "--host") == 0) {
      const char* v = value();
      if (std::strcmp(v, "reading") == 0) {
        o.host = HostMode::reading;
      } else if (std::strcmp(v, "none") == 0) {
        o.host = HostMode::none;
      } else if (starts_with(v, "opens-at:") && parse_ns(v + 9, o.host_at_ns)) {
        o.host = HostMode::opens_at;
      } else if (starts_with(v, "stops-reading-at:") && parse_ns(v + 17, o.host_at_ns)) {
        o.host = HostMode::stops_reading_at;
      } else {
        usage_error("--host: expected reading, none, opens-at:S or stops-reading-at:S, got", v);
      }
    } else if (std::strcmp(flag, "--power-cycle-at") == 0) {
      const char* v = value();
      if (o.power_cycles == kMaxPowerCycles || !parse_ns(v, o.power_cycle_at_ns[o.power_cycles]))
        usage_error("--power-cycle-at: expected seconds (at most 8 times), got", v);
      ++o.power_cycles;
    } else if (std::strcmp(flag, "--adc-offset") == 0) {
      adc_number(board::kAdcOffsetLimit, o.adc.offset_counts);
    } else if (std::strcmp(flag, "--adc-gain") == 0) {
      adc_number(board::kAdcGainLimit, o.adc.gain_percent);
    } else if (std::strcmp(flag, "--adc-noise") == 0) {
      adc_number(board::kAdcNoiseLimit, o.adc.noise_rms_counts);
    } else if (std::strcmp(flag, "--adc-dnl") == 0) {
      const char* v = value();
      const std::string problem = board::parse_dnl_list(v, o.adc.dnl);
      if (!problem.empty()) usage_error(("--adc-dnl: " + problem + ", in").c_str(), v);
    } else if (std::strcmp(flag, "--seed") == 0) {
      const char* v = value();
      if (!parse_whole(v, o.seed)) usage_error("--seed: expected a whole number 0..18446744073709551615, got", v);
    } else if (std::strcmp(flag, "--no-panel") == 0) {
      o.no_panel = true;
    } else if (std::strcmp(flag, "--no-display-memory") == 0) {
      o.no_display_memory = true;
    } else {
      usage_error("unknown option", flag);
    }
  }
  return o;
}

// One 10-bit count per line; blank lines and lines starting with '#' are skipped.
std::vector<uint16_t> read_counts(const char* path) {
  const int file = semihost_open(path, "rb");
  if (file < 0) usage_error("cannot read counts file", path);
  std::vector<char> text;
  char chunk[512];
  for (size_t n; (n = semihost_read(file, chunk, sizeof(chunk))) > 0;) text.insert(text.end(), chunk, chunk + n);
  semihost_close(file);
  text.push_back('\n');

  std::vector<uint16_t> counts;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (text[end] != '\n') ++end;
    size_t a = i, b = end;
    while (a < b && (text[a] == ' ' || text[a] == '\t' || text[a] == '\r')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
    if (a < b && text[a] != '#') {
      unsigned value = 0;
      for (size_t k = a; k < b; ++k) {
        if (text[k] < '0' || text[k] > '9' || value > 1023) usage_error("counts file: expected 0..1023 in", path);
        value = value * 10 + static_cast<unsigned>(text[k] - '0');
      }
      if (value > 1023) usage_error("counts file: expected 0..1023 in", path);
      counts.push_back(static_cast<uint16_t>(value));
    }
    i = end + 1;
  }
  if (counts.empty()) usage_error("counts file has no counts:", path);
  return counts;
}

int open_output(const char* path) {
  const int file = semihost_open(path, "wb");
  if (file < 0) usage_error("cannot write", path);
  return file;
}

// The serial bytes, collected in RAM and written out in large pieces.
class SerialFile {
 public:
  explicit SerialFile(int file) : file_(file) {}
  void put(const uint8_t* data, size_t length) {
    while (length > 0) {
      const size_t n = length < sizeof(buffer_) - used_ ? length : sizeof(buffer_) - used_;
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      length -= n;
      if (used_ == sizeof(buffer_)) flush();
    }
  }
  void flush() {
    if (used_ && file_ >= 0 && semihost_write(file_, buffer_, used_) != 0) {
      semihost_message("voltmon-m33: writing the serial file failed\n");
      semihost_exit(1);
    }
    used_ = 0;
  }

 private:
  int file_;
  size_t used_ = 0;
  uint8_t buffer_[16384];
};

// The picture as a binary PBM: 128 x 64, rows top to bottom, the leftmost pixel in the most
// significant bit, 1 = lit.
void write_pbm(int file, const uint8_t image[board::Ssd1306Panel::kRamBytes]) {
  static const char kHeader[] = "P4\n128 64\n";
  uint8_t raster[board::Ssd1306Panel::kRamBytes];
  for (int y = 0; y < board::Ssd1306Panel::kHeight; ++y) {
    for (int xb = 0; xb < board::Ssd1306Panel::kWidth / 8; ++xb) {
      uint8_t byte = 0;
      for (int i = 0; i < 8; ++i) {
        const int x = xb * 8 + i;
        if (image[x + board::Ssd1306Panel::kWidth * (y / 8)] & (1u << (y % 8))) byte |= static_cast<uint8_t>(0x80 >> i);
      }
      raster[y * (board::Ssd1306Panel::kWidth / 8) + xb] = byte;
    }
  }
  if (semihost_write(file, kHeader, sizeof(kHeader) - 1) != 0 || semihost_write(file, raster, sizeof(raster)) != 0) {
    semihost_message("voltmon-m33: writing the screen file failed\n");
    semihost_exit(1);
  }
}

board::ScriptedHost::State host_at_power_up(HostMode mode) {
  switch (mode) {
    case HostMode::none: return {false, false, false};
    case HostMode::opens_at: return {true, false, false};
    default: return {true, true, true};
  }
}

// Split at spaces (no quoting: the paths of a run carry no spaces).
int split(char* line, char** argv, int max) {
  int argc = 0;
  for (char* p = line; *p && argc < max;) {
    while (*p == ' ') *p++ = '\0';
    if (!*p) break;
    argv[argc++] = p;
    while (*p && *p != ' ') ++p;
  }
  return argc;
}

char command_line[4096];
char* arguments[64];
uint8_t image[board::Ssd1306Panel::kRamBytes];

// The run: everything here outlives a reset of the board.
Options options;
int serial_handle = -1;
int screen_handle = -1;
board::Board* hw = nullptr;
board::Ssd1306Panel* panel = nullptr;
SerialFile* serial = nullptr;
uint64_t power_on_at_ns = 0;
uint64_t cycles = 0;
bool setup_returned = false;

// From (re)start to the end of the run; resets the board after a power cycle.
int run_device() {
  board::Clock& clock = hw->clock();
  platform::RunLimits limits;
  limits.stop_at_ns = options.stop_at_ns;
  limits.max_cycles = options.cycles ? options.cycles - cycles : 0;
  if (hw->power() == board::Board::Power::on) {
    const platform::RunReport report = platform::run(*hw, limits);
    cycles += report.cycles;
    if (hw->power_ups() == 1) setup_returned = report.setup_returned;
  }
  // The supply is away: time runs on until it is back (a later cycle may extend the wait).
  while (hw->power() == board::Board::Power::off && !clock.stopped()) {
    try {
      clock.advance_to(power_on_at_ns);
    } catch (const board::Stop&) {
      continue;
    }
    hw->power_on();
    reset_board();
  }

  serial->flush();
  if (serial_handle >= 0) semihost_close(serial_handle);
  if (screen_handle >= 0) {
    if (!options.no_panel) panel->visible_image(image);
    write_pbm(screen_handle, image);
    semihost_close(screen_handle);
  }

  char summary[160];
  std::snprintf(summary, sizeof(summary), "voltmon-m33: %lu cycles, setup %s, %lu power-ups, end at %lu us\n",
                static_cast<unsigned long>(cycles), setup_returned ? "returned" : "did not return",
                static_cast<unsigned long>(hw->power_ups()), static_cast<unsigned long>(clock.now_ns() / 1000));
  semihost_message(summary);
  return 0;
}

}  // namespace

int resume_after_reset() { return run_device(); }

int main() {
  if (semihost_command_line(command_line, sizeof(command_line)) != 0) usage_error("command line too long", "");
  const int argc = split(command_line, arguments, 64);
  options = parse_options(argc, arguments);
  if (!options.counts) usage_error("missing --input counts:FILE", "");

  // Every output is opened before the run, so a bad path fails at once.
  serial_handle = options.serial ? open_output(options.serial) : -1;
  screen_handle = options.screen ? open_output(options.screen) : -1;

  static board::Board board;
  static board::Ssd1306Panel oled;
  static board::ScriptedHost host(host_at_power_up(options.host));
  static board::CountSequence input(read_counts(options.counts));
  static SerialFile serial_file(serial_handle);
  hw = &board;
  panel = &oled;
  serial = &serial_file;

  host.keep_received(false);
  if (options.host == HostMode::opens_at) host.change_at(options.host_at_ns, {true, true, true});
  if (options.host == HostMode::stops_reading_at) host.change_at(options.host_at_ns, {true, true, false});
  if (options.host != HostMode::none) hw->usb().connect_host(&host);
  hw->adc().connect(kSignalInput, &input);
  hw->adc().errors().seed(options.seed);
  hw->adc().errors().set(options.adc);
  if (!options.no_panel) hw->i2c().attach(kPanelAddress, panel);
  hw->set_allocation_fails(options.no_display_memory);
  host.set_sink([](const uint8_t* data, size_t length) { serial->put(data, length); });
  hw->set_diagnostics([](const char* message) {
    semihost_message("voltmon-m33: board: ");
    semihost_message(message);
    semihost_message("\n");
  });
  for (int i = 0; i < options.power_cycles; ++i) {
    hw->clock().schedule(options.power_cycle_at_ns[i], [] {
      const uint64_t back = hw->clock().now_ns() + kPowerOffNs;
      power_on_at_ns = hw->power() == board::Board::Power::off && power_on_at_ns > back ? power_on_at_ns : back;
      hw->power_off();
    });
  }
  return run_device();
}
