// Command-line parsing of voltmon-sim.
#include "tools/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sim/error.h"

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

// A whole number in [low, high].
long parse_whole(const std::string& flag, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || v < low || v > high)
    throw UsageError(flag + " '" + text + "': expected a whole number " + std::to_string(low) + ".." +
                     std::to_string(high));
  return v;
}

bool looks_like_number(const char* text) {
  char* end = nullptr;
  std::strtod(text, &end);
  return end != text && *end == '\0';
}

double parse_ratio(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0)
    throw UsageError("--realtime '" + text + "': expected a ratio of virtual to wall time, 0 or more");
  return v;
}

}  // namespace

std::string usage() {
  return R"(Usage: voltmon-sim [OPTION]...
Runs the voltmon firmware from power-up on the simulated RP2350 board and reports what the
outside world sees: the bytes on the USB serial port and the picture on the OLED panel.

Run:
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
  --realtime [RATIO]   pace virtual time against the wall clock: RATIO virtual seconds per
                       second (default 1); 0 runs as fast as the host can
  --no-panel           nothing answers on the I2C bus at 0x3C
  --no-display-memory  the display kit cannot obtain its frame buffer

USB serial port:
  --serial FILE        where the bytes the host receives go, byte for byte (default -, stdout)
  --serial pty         the port appears as a pseudo-terminal whose path is printed on
                       standard error; open it with any terminal program (picocom, pyserial).
                       The host is present while a program holds it open: bytes sent while
                       nobody listens are lost, as on the device. Runs in real time unless
                       --realtime says otherwise (--realtime 0: as fast as possible).
                       Bytes typed to the device are ignored.
  --host MODE          reading (default: attached, port open from power-up, reading),
                       none (no host), opens-at:S (port opened at second S),
                       stops-reading-at:S (port stays open, reading stops at second S);
                       not with --serial pty
  --expect TEXT        stop as soon as the serial stream contains TEXT (exit status 0);
                       exit status 3 if the run ends first
  --fail TEXT          stop as soon as the serial stream contains TEXT (exit status 1);
                       may be given several times

Panel pictures (all show what the panel shows, from the bytes that reached it):
  --screen FILE        the picture at the end: FILE.pbm (binary PBM, 1 = lit) or
                       FILE.png (in the look of a real OLED module)
  --gif FILE           an animated, looping GIF: one frame per frame sent to the panel,
                       each shown for the virtual time until the next
  --theme THEME        colour of the module in PNG and GIF pictures and the view: white
                       (default), blue, or yellow-blue (top 16 rows yellow, the rest blue)
  --scale N            screen pixels per panel pixel in PNG and GIF pictures, 1..32 (default 4)
  --gap N              dark screen pixels between panel pixels, less than the scale (default 1)
  --compare REF.pbm    compare the picture at the end with a 128 x 64 PBM: exit status 1 if
                       they differ, with a difference picture (grey: lit in both, red: lit
                       only on the panel, cyan: lit only in the reference)
  --diff FILE          where the difference picture goes (PNG; default REF.diff.png beside
                       the reference, for REF.pbm)
  --view               a live view of the panel in the terminal with the latest serial
                       lines beneath it, redrawn at every frame; Ctrl-C quits. Serial bytes
                       for standard output are shown in the view instead.

Logic analyser:
  --i2c-vcd FILE       SCL and SDA of the I2C bus as a Value Change Dump (100 ns timescale,
                       real bit timing at the bus clock in force), for GTKWave or sigrok;
                       about 4 MB per second of virtual time, said before a run over 1 GB
  --i2c-vcd-from S     start the capture at virtual second S (default 0)
  --i2c-vcd-to S       end the capture at virtual second S (default: the end of the run)

Other:
  --quiet              no summary on standard error
  --help               this text
  --version            the version (and the git commit it was built from)

At the end a summary goes to standard error: cycles run, virtual time, mean cycle period.
Ctrl-C ends the run at once; the outputs are written as for a run that ended there.
Exit status: 0 on success, 1 if --fail's text was seen or --compare found a difference,
2 on a wrong flag, a malformed input or an unusable file, 3 if --expect's text was not seen,
130 after Ctrl-C.

Examples:
  voltmon-sim --seconds 5 --input sine:1.65,1.2,0.5 --screen screen.png > serial.txt
  voltmon-sim --seconds 20 --gif run.gif --theme yellow-blue --scale 3 --quiet > /dev/null
  voltmon-sim --view --realtime --input demo
  voltmon-sim --serial pty --seconds 600          # then: picocom /dev/pts/N
  voltmon-sim --cycles 5 --i2c-vcd bus.vcd --i2c-vcd-from 1.5 --quiet > /dev/null
  voltmon-sim --input const:1.2 --expect '1.2000V' --fail 'SSD1306' --seconds 5 > /dev/null
)";
}

std::string default_diff_path(const std::string& reference) {
  const std::string ext = ".pbm";
  std::string base = reference;
  if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base + ".diff.png";
}

Options parse_options(int argc, const char* const* argv) {
  Options o;
  bool host_given = false;
  bool realtime_given = false;
  bool vcd_window_given = false;
  bool gap_given = false;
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
    const auto file_name = [&](const std::string& name) {
      if (name.empty()) throw UsageError(flag + ": empty file name");
      return name;
    };
    if (flag == "--seconds") {
      o.seconds = parse_seconds(flag, next());
    } else if (flag == "--cycles") {
      o.cycles = parse_count(flag, next());
    } else if (flag == "--input") {
      o.input = next();
    } else if (flag == "--serial") {
      o.serial = file_name(next());
    } else if (flag == "--screen") {
      o.screen = next();
      const auto ends = [&](const char* ext) {
        const std::string e = ext;
        return o.screen.size() > e.size() && o.screen.compare(o.screen.size() - e.size(), e.size(), e) == 0;
      };
      o.screen_pbm = ends(".pbm");
      if (!o.screen_pbm && !ends(".png")) throw UsageError("--screen '" + o.screen + "': the name must end in .pbm or .png");
    } else if (flag == "--host") {
      parse_host(next(), o);
      host_given = true;
    } else if (flag == "--no-panel") {
      no_value();
      o.no_panel = true;
    } else if (flag == "--no-display-memory") {
      no_value();
      o.no_display_memory = true;
    } else if (flag == "--quiet") {
      no_value();
      o.quiet = true;
    } else if (flag == "--i2c-vcd") {
      o.i2c_vcd = file_name(next());
    } else if (flag == "--i2c-vcd-from") {
      o.vcd_from_seconds = parse_seconds(flag, next());
      vcd_window_given = true;
    } else if (flag == "--i2c-vcd-to") {
      o.vcd_to_seconds = parse_seconds(flag, next());
      vcd_window_given = true;
    } else if (flag == "--gif") {
      o.gif = file_name(next());
    } else if (flag == "--theme") {
      o.look.theme = parse_theme(next());
    } else if (flag == "--scale") {
      o.look.scale = static_cast<int>(parse_whole(flag, next(), 1, 32));
    } else if (flag == "--gap") {
      o.look.gap = static_cast<int>(parse_whole(flag, next(), 0, 31));
      gap_given = true;
    } else if (flag == "--compare") {
      o.compare = file_name(next());
    } else if (flag == "--diff") {
      o.diff = file_name(next());
    } else if (flag == "--realtime") {
      // The ratio is optional: take the next word only if it is a number.
      std::string ratio = "1";
      if (inline_value)
        ratio = value;
      else if (i + 1 < argc && looks_like_number(argv[i + 1]))
        ratio = argv[++i];
      o.realtime = parse_ratio(ratio);
      realtime_given = true;
    } else if (flag == "--view") {
      no_value();
      o.view = true;
    } else if (flag == "--expect") {
      if (!o.expect.empty()) throw UsageError("--expect: given twice (one text to wait for)");
      o.expect = next();
      if (o.expect.empty()) throw UsageError("--expect: empty text");
    } else if (flag == "--fail") {
      o.fail.push_back(next());
      if (o.fail.back().empty()) throw UsageError("--fail: empty text");
    } else if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--version") {
      no_value();
      o.version = true;
    } else {
      throw UsageError("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  if (o.help || o.version) return o;
  if (o.serial_pty()) {
    if (host_given)
      throw UsageError("--host cannot be combined with --serial pty: the host is whoever opens the pseudo-terminal");
    if (!realtime_given) o.realtime = 1.0;
  }
  if (vcd_window_given && o.i2c_vcd.empty()) throw UsageError("--i2c-vcd-from and --i2c-vcd-to need --i2c-vcd FILE");
  if (o.vcd_to_seconds >= 0 && o.vcd_to_seconds < o.vcd_from_seconds)
    throw UsageError("--i2c-vcd-to " + std::to_string(o.vcd_to_seconds) + " is before --i2c-vcd-from " +
                     std::to_string(o.vcd_from_seconds));
  if (!o.diff.empty() && o.compare.empty()) throw UsageError("--diff needs --compare REF.pbm");
  if (!o.compare.empty() && o.diff.empty()) o.diff = default_diff_path(o.compare);
  if (gap_given && o.look.gap >= o.look.scale)
    throw UsageError("--gap " + std::to_string(o.look.gap) + ": must be less than --scale " +
                     std::to_string(o.look.scale));
  if (!gap_given && o.look.gap >= o.look.scale) o.look.gap = o.look.scale - 1;
  return o;
}

}  // namespace sim
