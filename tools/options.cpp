// Command-line parsing of voltmon-sim.
#include "tools/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/error.h"

namespace sim {

namespace {

double parse_seconds(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0)
    throw UsageError(flag + " '" + text + "': expected a number of seconds, 0 or more");
  if (v > 1e7) throw UsageError(flag + " '" + text + "': more than 10,000,000 seconds");
  return v;
}

uint64_t parse_count(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || errno != 0 || end != text.c_str() + text.size() || v == 0)
    throw UsageError(flag + " '" + text + "': expected a whole number above 0");
  return v;
}

void parse_host(const std::string& text, Options& o) {
  const auto timed = [&](const std::string& prefix, HostMode mode) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    o.host = mode;
    o.host_at_seconds = parse_seconds("--host " + prefix.substr(0, prefix.size() - 1), text.substr(prefix.size()));
    return true;
  };
  if (text == "reading") {
    o.host = HostMode::reading;
  } else if (text == "none") {
    o.host = HostMode::none;
  } else if (!timed("opens-at:", HostMode::opens_at) && !timed("stops-reading-at:", HostMode::stops_reading_at)) {
    throw UsageError("--host '" + text + "': expected reading, none, opens-at:S or stops-reading-at:S");
  }
}

}  // namespace

std::string usage() {
  return R"(Usage: voltmon-sim [OPTION]...
Runs the voltmon firmware from power-up on the simulated RP2350 board and reports what the
outside world sees: the bytes on the USB serial port and the picture on the OLED panel.

  --seconds S          virtual run time from power-up (default 10)
  --cycles N           stop once the N-th measurement cycle has returned (whichever of
                       --seconds and --cycles comes first)
  --input SOURCE       the voltage at GPIO26:
                         const:V               a constant voltage
                         sine:MEAN,AMPL,HZ     a sine
                         square:LOW,HIGH,HZ    LOW for the first half of each period, then HIGH
                         ramp:FROM,TO,SECONDS  a ramp from power-up, then held
                         csv:FILE              lines 'seconds,volts', linear between points,
                                               held after the last
                         counts:FILE           the values analogRead returns, one integer
                                               0..1023 a line in reading order, the last repeated
                         demo                  (default) 0 V while the device calibrates, then a
                                               lively mix of slow sines
  --serial FILE        where the bytes the host receives go, byte for byte (default -, stdout)
  --screen FILE        the panel's picture at the end: FILE.pbm (binary PBM, 1 = lit) or
                       FILE.png (in the look of a real OLED module)
  --host MODE          reading (default: attached, port open from power-up, reading),
                       none (no host), opens-at:S (port opened at second S),
                       stops-reading-at:S (port stays open, reading stops at second S)
  --no-panel           nothing answers on the I2C bus at 0x3C
  --no-display-memory  the display kit cannot obtain its frame buffer
  --quiet              no summary on standard error
  --help               this text

At the end a summary goes to standard error: cycles run, virtual time, mean cycle period.
Exit status: 0 on success, 2 on a wrong flag, a malformed input or an unusable file.

Example:
  voltmon-sim --seconds 5 --input sine:1.65,1.2,0.5 --screen screen.png > serial.txt
)";
}

Options parse_options(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool inline_value = false;
    const size_t eq = flag.find('=');
    if (flag.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_value = true;
    }
    const auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= argc) throw UsageError(flag + ": missing value");
      return argv[++i];
    };
    const auto no_value = [&] {
      if (inline_value) throw UsageError(flag + ": takes no value");
    };
    if (flag == "--seconds") {
      o.seconds = parse_seconds(flag, next());
    } else if (flag == "--cycles") {
      o.cycles = parse_count(flag, next());
    } else if (flag == "--input") {
      o.input = next();
    } else if (flag == "--serial") {
      o.serial = next();
      if (o.serial.empty()) throw UsageError("--serial: empty file name");
    } else if (flag == "--screen") {
      o.screen = next();
      const auto ends = [&](const char* ext) {
        const std::string e = ext;
        return o.screen.size() > e.size() && o.screen.compare(o.screen.size() - e.size(), e.size(), e) == 0;
      };
      if (!ends(".pbm") && !ends(".png")) throw UsageError("--screen '" + o.screen + "': the name must end in .pbm or .png");
    } else if (flag == "--host") {
      parse_host(next(), o);
    } else if (flag == "--no-panel") {
      no_value();
      o.no_panel = true;
    } else if (flag == "--no-display-memory") {
      no_value();
      o.no_display_memory = true;
    } else if (flag == "--quiet") {
      no_value();
      o.quiet = true;
    } else if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else {
      throw UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  return o;
}

}  // namespace sim
