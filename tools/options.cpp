// Command-line parsing of voltmon-sim.
#include "tools/options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "sim/error.h"
#include "sim/inputs.h"
#include "sim/steps.h"
#include "sim/text.h"
#include "web/server.h"

namespace sim {

namespace {

// Numbers on the command line are written plainly: digits, an optional fraction and exponent;
// no sign, no blanks, no hexadecimal, inf or nan (strtod and strtoull would take all of them,
// and ' -1' as a count would wrap to 2^64 - 1).
bool plain_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Plain digits as a 64-bit whole number, or false (not plain, or too large).
bool whole_value(const std::string& text, uint64_t& value) {
  if (!plain_digits(text)) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool plain_decimal(const std::string& text) {
  size_t i = 0, digits = 0;
  const auto run = [&] {
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  digits += run();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += run();
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  return i == text.size();
}

// A plain decimal number as a finite double, or false.
bool decimal_value(const std::string& text, double& value) {
  if (!plain_decimal(text)) return false;
  errno = 0;
  value = std::strtod(text.c_str(), nullptr);
  return errno == 0 && std::isfinite(value);
}

double parse_seconds(const std::string& flag, const std::string& text) {
  double v;
  if (!decimal_value(text, v)) throw UsageError(flag + " '" + excerpt(text) + "': expected a number of seconds, 0 or more");
  if (v > 1e7) throw UsageError(flag + " '" + excerpt(text) + "': more than 10,000,000 seconds");
  return v;
}

}  // namespace

uint64_t parse_count(const std::string& flag, const std::string& text) {
  uint64_t v = 0;
  if (!whole_value(text, v) || v == 0)
    throw UsageError(flag + " '" + excerpt(text) + "': expected a whole number from 1 to " +
                     std::to_string(UINT64_MAX));
  return v;
}

namespace {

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

// A whole number in [low, high] (low is 0 or more).
long parse_whole(const std::string& flag, const std::string& text, long low, long high) {
  errno = 0;
  const long v = plain_digits(text) && text.size() < 10 ? std::strtol(text.c_str(), nullptr, 10) : -1;
  if (v < low || v > high)
    throw UsageError(flag + " '" + excerpt(text) + "': expected a whole number " + std::to_string(low) + ".." +
                     std::to_string(high));
  return v;
}

// Real-time pacing between a hundredth of real time and a million times faster; 0 is no pacing.
constexpr double kSlowestRatio = 0.01;
constexpr double kFastestRatio = 1e6;

double parse_ratio(const std::string& text) {
  double v;
  if (!decimal_value(text, v) || (v != 0 && (v < kSlowestRatio || v > kFastestRatio)))
    throw UsageError("--realtime '" + excerpt(text) +
                     "': expected a ratio of virtual to wall time from 0.01 to 1000000, or 0 (as fast as possible)");
  return v;
}

// The chip's unique ID: 1 to 16 hexadecimal digits, 0x in front allowed.
uint64_t parse_chip_id(const std::string& text) {
  const std::string digits = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? text.substr(2) : text;
  uint64_t id = 0;
  bool ok = !digits.empty() && digits.size() <= 16;
  for (char c : digits) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) ok = false;
    id = id << 4 | static_cast<uint64_t>(v & 0xF);
  }
  if (!ok) throw UsageError("--chip-id '" + text + "': expected the chip's 64-bit ID as 1 to 16 hexadecimal digits");
  return id;
}

// Power, resets and the port's identity; false if `flag` is none of theirs.
template <typename Next, typename NoValue>
bool parse_power_and_port(const std::string& flag, Next next, NoValue no_value, Options& o) {
  if (flag == "--power-cycle-at") {
    o.power_cycle_at.push_back(parse_seconds(flag, next()));
  } else if (flag == "--chip-id") {
    o.chip_id = parse_chip_id(next());
  } else if (flag == "--usb-info") {
    no_value();
    o.usb_info = true;
  } else if (flag == "--pty-link") {
    o.pty_link = next();
    if (o.pty_link.empty()) throw UsageError("--pty-link: empty path");
  } else if (flag == "--wait-for-host") {
    no_value();
    o.wait_for_host = true;
  } else {
    return false;
  }
  return true;
}

// The converter's flags: a decimal number within the converter's limits, the DNL list, the
// seed.
bool parse_adc_flag(const std::string& flag, const std::function<std::string()>& next, Options& o) {
  const auto number = [&](const board::AdcLimit& limit) {
    const std::string text = next();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    const bool numeric = !text.empty() && errno == 0 && end == text.c_str() + text.size() && std::isfinite(v);
    const std::string problem = numeric ? limit.problem(v) : std::string("expected ") + limit.expected;
    if (!problem.empty()) throw UsageError(flag + " '" + text + "': " + problem);
    return v;
  };
  if (flag == "--adc-offset") {
    o.adc.offset_counts = number(board::kAdcOffsetLimit);
  } else if (flag == "--adc-gain") {
    o.adc.gain_percent = number(board::kAdcGainLimit);
  } else if (flag == "--adc-noise") {
    o.adc.noise_rms_counts = number(board::kAdcNoiseLimit);
  } else if (flag == "--adc-dnl") {
    const std::string text = next();
    const std::string problem = board::parse_dnl_list(text, o.adc.dnl);
    if (!problem.empty()) throw UsageError(flag + " '" + text + "': " + problem);
  } else if (flag == "--seed") {
    const std::string text = next();
    if (!whole_value(text, o.seed))
      throw UsageError(flag + " '" + text + "': expected a whole number 0..18446744073709551615");
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string usage() {
  return R"(Usage: voltmon-sim [OPTION]...
Runs the voltmon firmware from power-up on the simulated RP2350 board and reports what the
outside world sees: the bytes on the USB serial port and the picture on the OLED panel.

The device takes whatever its input carries while it calibrates (the first half second) as
its zero: with --input const:1.2 from power-up every line reads 0.0000V. Ground the input
first and apply the voltage later, as a scenario does (--scenario, below).

Run:
  --seconds S          virtual run time from power-up (default 10, when --cycles is not given)
  --cycles N           stop once the N-th measurement cycle has returned; alone it runs N
                       cycles whatever time they take; with --seconds, whichever comes first
  --input SOURCE       the voltage at GPIO26 from power-up:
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
                       second, 0.01 to 1000000 (default 1); 0 runs as fast as the host can
  --no-panel           nothing answers on the I2C bus at 0x3C
  --no-display-memory  the display kit cannot obtain its frame buffer
  --power-cycle-at S   at second S the power goes away for 100 ms, then the board starts
                       again from reset (a fresh calibration); may be given several times
  --chip-id HEX        the chip's 64-bit unique ID, the USB serial number (default
                       E6614C311B7A2D35)
  --usb-info           print the USB descriptors as lsusb -v shows them, and the port's
                       /dev/serial/by-id/ name, then exit

Scenarios (timed steps on the virtual clock, from a YAML file):
  --scenario FILE      run the scenario in FILE instead of the run flags (--seconds,
                       --cycles, --input, --host, --expect, --fail, --power-cycle-at and the
                       converter's, below: the file says what they would); may be given
                       several times: each file then runs from power-up in a process of its
                       own, results in the order given, exit status the worst of them
  -j N, --jobs N       scenario processes at a time, 1..1024 (default: one per processor)
  --junit FILE         JUnit XML of the scenarios: one testcase each, with the failed step's
                       message and the tail of the serial stream
  A scenario file (scenarios/tour.yaml):
    # A grounded start, then 1.2 V, with a step of every kind.
    name: grounded start, then 1.2 V
    input: const:0            # from power-up: any --input SOURCE (default const:0)
    host: reading             # at power-up: reading, none, open-not-reading or closed
    timeout: 60s              # limit of the whole run in virtual time (default 60s)
    steps:                    # one after the other; durations in us, ms, s or min
      - wait-serial: "零点校准值: "      # also {text: T, timeout: D}, {regex: RE, timeout: D}
      - set-input: const:1.2             # any SOURCE, starting at this instant
      - wait-serial: {regex: '计算最终电压: 1\.16[0-9]{2}V', timeout: 5s}
      - wait-cycles: 40                  # N more measurement cycles
      - expect-report: {volts: [1.15, 1.17], lines: 10}  # raw, calibrated, filtered, volts
      - host: stop-reading               # open, close, stop-reading, resume-reading
      - delay: 3s
      - host: resume-reading
      - fail-on: "SSD1306"               # from now on this text fails the run; or {regex: RE}
      - take-screenshot: {save-to: after.png, compare-with: tour.expected.pbm}
  Files a scenario reads (csv:, counts:, compare-with) are found beside it; files it writes,
  from the current folder. A scenario also takes no-panel: true and no-display-memory: true.
  More steps: power-cycle: {off: D} (the power goes for D, default 100ms, then the board
  starts from reset) and host: touch-1200 (1200 baud, then DTR low: the board restarts into
  its USB boot loader; the run ends there with exit status 4 unless a later step powers it up).

USB serial port:
  --serial FILE        where the bytes the host receives go, byte for byte (default -, stdout)
  --serial pty         the port appears as a pseudo-terminal whose path is printed on
                       standard error; open it with any terminal program (picocom, pyserial).
                       The host is present while a program holds it open: bytes sent while
                       nobody listens are lost, as on the device. Runs in real time unless
                       --realtime says otherwise (--realtime 0: as fast as possible).
                       Bytes typed to the device are ignored. The port vanishes while the
                       board is off (a client sees a hang-up) and comes back, as a new
                       terminal, when the device enumerates again. A client that sets 1200
                       baud and closes the port restarts the board into its boot loader.
                       Not with --scenario.
  --pty-link PATH      with --serial pty: PATH is kept a symbolic link to the current
                       terminal, removed at the end (default: ./usb-Generic_RP2350_<serial>-if00,
                       the name under /dev/serial/by-id/)
  --wait-for-host      with --serial pty: virtual time stands still at every power-up until
                       a client has opened the terminal, so it misses nothing
  --host MODE          reading (default: attached, port open from power-up, reading),
                       none (no host), opens-at:S (port opened at second S),
                       stops-reading-at:S (port stays open, reading stops at second S);
                       not with --serial pty
  --expect TEXT        stop as soon as the serial stream contains TEXT (exit status 0);
                       exit status 3 if the run ends first
  --fail TEXT          stop as soon as the serial stream contains TEXT (exit status 1);
                       may be given several times

Reports:
  --csv FILE           one row per report line the host received: the virtual time of its
                       line end in seconds, raw, calibrated, filtered, volts, and the
                       power-up it belongs to (1, then 2 after a power cycle); a header row
  --json FILE          a summary of the run: result, failed step, virtual seconds, cycles,
                       start-up seconds, mean cycle, calibration value, report lines,
                       unreadable lines, serial bytes, frames, volts (min, max, mean, last),
                       each step's times, the power-ups, whether the board ended in its
                       boot loader, and the converter's settings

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
                       only on the panel, cyan: lit only in the reference); when they
                       agree, a difference picture of an earlier run is removed
  --diff FILE          where the difference picture goes (PNG; default REF.diff.png beside
                       the reference, for REF.pbm)
  --view               a live view of the panel in the terminal with the latest serial
                       lines beneath it, redrawn at every frame; Ctrl-C quits. Serial bytes
                       for standard output are shown in the view instead. Needs a terminal
                       on standard output; drawn on its alternate screen.
  --web [ADDR:]PORT    the board in a browser: the panel, the serial monitor, a plot of the
                       reported volts, and controls for the input, the USB host, a power
                       cycle, the 1200-baud touch and the run's pace. Serves on 127.0.0.1
                       unless ADDR is given (any other address: reachable from other
                       machines over plain HTTP, with a warning and an address for them;
                       PORT 0: any free port; a port in use is refused) and prints the
                       page's address with the run's token, which every request must
                       carry, in a Host that names the address listened on. Runs
                       in real time unless --realtime says otherwise, and until Ctrl-C
                       unless --seconds or --cycles is given; closing the page leaves the
                       run going.

The converter (off by default: the ideal converter; all in counts of the 12-bit result,
before the read shifts it to 10 bits):
  --adc-offset C       add C counts to every result (-4095..4095)
  --adc-gain P         gain error of P per cent (-50..50): slope 1 + P/100
  --adc-noise R        Gaussian noise of R counts RMS (0..1000)
  --adc-dnl CODE:WIDTH,...
                       codes (1..4094) WIDTH steps wide (0..64) about their ideal centre,
                       taking from or giving to their neighbours; 0 is a missing code
  --seed N             seed of the noise (default 5489); the same seed gives the same
                       readings on every host and on the Cortex-M33 build
  In a scenario the key adc: {offset: C, gain: P, noise: R, dnl: 'CODE:WIDTH,...', seed: N}
  sets them at power-up (instead of these flags), and the step set-adc: {...} with the same
  keys changes them at its instant; keys it does not name keep their values, seed restarts
  the noise, dnl: none removes the wide and narrow codes (scenarios/noisy-converter.yaml).

Logic analyser:
  --i2c-vcd FILE       SCL and SDA of the I2C bus as a Value Change Dump (100 ns timescale,
                       real bit timing at the bus clock in force), for GTKWave or sigrok;
                       about 4 MB per second of virtual time, said before a run over 1 GB
  --i2c-vcd-from S     start the capture at virtual second S (default 0)
  --i2c-vcd-to S       end the capture at virtual second S (default: the end of the run)

Other:
  --quiet              no summary on standard error
  -h, --help           this text
  --version            the version (and the git commit it was built from)

At the end a summary goes to standard error: cycles run, virtual time, mean cycle period,
and what ended the run.
Ctrl-C ends the run at once; the outputs are written as for a run that ended there.
Files: outputs are written as a shell redirection would, through a symbolic link to the
file it names and into a device or FIFO in place; a replaced file keeps its mode and owner.
Each output appears whole or not at all: if one cannot be written, the run stops there and
the others are written as for a run that ended then. A file that cannot be written, two
outputs on one file or an output on an input is refused before the run. Input files are
read up to 64 MiB (a reference picture 64 KiB); a UTF-8 byte-order mark is skipped.

Exit status: 0 on success, 1 if --fail's text was seen, --compare found a difference or a
scenario step failed (FILE:LINE: STEP: what happened, at T s of virtual time), 2 on a wrong
flag, a malformed input or scenario (FILE:LINE:COLUMN: what is wrong), an unusable file or
an output that could not be written, 3 if --expect's text was not seen, 4 if the board
restarted into its USB boot loader and stayed there, 130 after Ctrl-C.

Examples:
  voltmon-sim --seconds 5 --input sine:1.65,1.2,0.5 --screen screen.png > serial.txt
  voltmon-sim --cycles 500 --csv lines.csv --json run.json --quiet > /dev/null
  voltmon-sim --input const:0 --expect '零点校准值: 0.00' --fail 'SSD1306' --seconds 5 > /dev/null
  voltmon-sim --scenario scenarios/grounded-then-1v2.yaml --serial serial.txt
  voltmon-sim --scenario scenarios/late-host.yaml --scenario scenarios/worked-start.yaml --junit results.xml
  voltmon-sim --seconds 20 --gif run.gif --theme yellow-blue --scale 3 --quiet > /dev/null
  voltmon-sim --cycles 5 --i2c-vcd bus.vcd --i2c-vcd-from 1.5 --quiet > /dev/null
  voltmon-sim --view --realtime --input demo
  voltmon-sim --web 0 --input const:0             # then open the address it prints
  voltmon-sim --serial pty --seconds 600          # then: picocom /dev/pts/N
)";
}

std::vector<RunPath> files_named(const Options& o) {
  const bool serial_to_file = o.serial != "-" && !o.serial_pty();
  const std::string input = input_file_of(o.input);
  std::vector<RunPath> paths = {
      {"--serial", serial_to_file ? o.serial : "", true},
      {"standard output", o.serial == "-" && !o.view ? "-" : "", true},
      {"--screen", o.screen, true},
      {"--gif", o.gif, true},
      {"--i2c-vcd", o.i2c_vcd, true},
      {"--diff", o.diff, true},
      {"--csv", o.csv, true},
      {"--json", o.json, true},
      {"--junit", o.junit, true},
      {"--pty-link", o.pty_link, true},
      {"--input " + o.input.substr(0, o.input.size() - input.size()), input, false},
      {"--compare", o.compare, false},
  };
  for (const std::string& scenario : o.scenarios) paths.push_back({"--scenario", scenario, false});
  return paths;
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
      o.seconds_given = true;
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
      // The ratio is optional: the next word is it unless it is a flag. voltmon-sim takes no
      // other words, so 'abc' or '-1' there is a wrong ratio, not an unknown option.
      std::string ratio = "1";
      if (inline_value)
        ratio = value;
      else if (i + 1 < argc && (argv[i + 1][0] != '-' || std::isdigit(static_cast<unsigned char>(argv[i + 1][1]))))
        ratio = argv[++i];
      o.realtime = parse_ratio(ratio);
      realtime_given = true;
    } else if (flag == "--web") {
      o.web = next();
      web::parse_listen_address(o.web);  // a bad address is a usage error before anything runs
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
    } else if (parse_adc_flag(flag, next, o)) {
      // --adc-offset, --adc-gain, --adc-noise, --adc-dnl, --seed
    } else if (flag == "--scenario") {
      o.scenarios.push_back(file_name(next()));
    } else if (flag == "-j" || flag == "--jobs") {
      o.jobs = static_cast<unsigned>(parse_whole(flag, next(), 1, 1024));
    } else if (flag.compare(0, 2, "-j") == 0 && flag.size() > 2 && flag[2] != '-') {
      o.jobs = static_cast<unsigned>(parse_whole("-j", flag.substr(2), 1, 1024));
    } else if (flag == "--junit") {
      o.junit = file_name(next());
    } else if (flag == "--json") {
      o.json = file_name(next());
    } else if (flag == "--csv") {
      o.csv = file_name(next());
    } else if (parse_power_and_port(flag, next, no_value, o)) {
    } else if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--version") {
      no_value();
      o.version = true;
    } else {
      throw UsageError("unknown option '" + excerpt(argv[i]) + "'");
    }
  }
  if (o.help || o.version) return o;
  if (!o.scenarios.empty()) {
    // A scenario file says what the run flags would.
    for (const char* run_flag : {"--seconds", "--cycles", "--input", "--host", "--expect", "--fail", "--power-cycle-at",
                                 "--adc-offset", "--adc-gain", "--adc-noise", "--adc-dnl", "--seed"})
      for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == run_flag || a.rfind(std::string(run_flag) + "=", 0) == 0)
          throw UsageError(std::string(run_flag) + " cannot be combined with --scenario: the scenario file says it");
      }
    if (o.serial_pty()) throw UsageError("--serial pty cannot be combined with --scenario");
    if (o.scenarios.size() > 1) {
      // Each scenario runs in a process of its own: only the reports of all of them can be named.
      for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--serial", &o.serial},
                                        {"--screen", &o.screen}, {"--gif", &o.gif}, {"--i2c-vcd", &o.i2c_vcd},
                                        {"--compare", &o.compare}, {"--csv", &o.csv}})
        if (!value->empty() && *value != "-")
          throw UsageError(std::string(name) + " needs a single --scenario (each scenario runs in a process of its own)");
      if (o.view) throw UsageError("--view needs a single --scenario");
      if (!o.web.empty()) throw UsageError("--web needs a single --scenario");
    }
  } else if (o.jobs) {
    throw UsageError("-j needs --scenario FILE");
  } else if (!o.junit.empty()) {
    throw UsageError("--junit needs --scenario FILE");
  }
  if (o.serial_pty()) {
    if (host_given)
      throw UsageError("--host cannot be combined with --serial pty: the host is whoever opens the pseudo-terminal");
    if (!realtime_given) o.realtime = 1.0;
  }
  if (!o.serial_pty() && !o.pty_link.empty()) throw UsageError("--pty-link needs --serial pty");
  if (!o.serial_pty() && o.wait_for_host) throw UsageError("--wait-for-host needs --serial pty");
  if (!o.web.empty() && !realtime_given) o.realtime = 1.0;  // a page is watched in real time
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

Scenario scenario_of(const Options& o) {
  Scenario s;
  s.name = "command line";
  s.input = o.input;
  s.input_where.flag = "--input";
  switch (o.host) {
    case HostMode::reading: s.host = {true, true, true}; break;
    case HostMode::none: s.host = {false, false, false}; break;
    case HostMode::opens_at: s.host = {true, false, true}; break;
    case HostMode::stops_reading_at: s.host = {true, true, true}; break;
  }
  // A step at a time of its own, named by its flag.
  const auto at = [&](double seconds, std::unique_ptr<Step> step, const char* flag) {
    TimedStep timed;
    timed.at_ns = ns_of(seconds);
    timed.step = std::move(step);
    timed.step->where.flag = flag;
    s.timed.push_back(std::move(timed));
  };
  if (o.host == HostMode::opens_at)
    at(o.host_at_seconds, std::make_unique<HostStep>(HostStep::Action::open), "--host opens-at");
  if (o.host == HostMode::stops_reading_at)
    at(o.host_at_seconds, std::make_unique<HostStep>(HostStep::Action::stop_reading), "--host stops-reading-at");
  for (double power_cycle_at : o.power_cycle_at)
    at(power_cycle_at, std::make_unique<PowerCycleStep>(ns_of(o.power_off_seconds), false), "--power-cycle-at");
  s.no_panel = o.no_panel;
  s.no_display_memory = o.no_display_memory;
  s.adc = o.adc;
  s.adc_seed = o.seed;

  // The limits end the run normally; --cycles alone has no time limit.
  s.limits_end_normally = true;
  char text[64];
  if (o.cycles) {
    s.max_cycles = o.cycles;
    std::snprintf(text, sizeof(text), "--cycles %llu", static_cast<unsigned long long>(o.cycles));
    s.cycle_limit_text = text;
  }
  if (!o.web.empty() && !o.seconds_given && !o.cycles) {
    s.timeout_ns = board::kNever;  // a page is watched until Ctrl-C
  } else if (o.seconds_given || !o.cycles) {
    s.timeout_ns = ns_of(o.seconds);
    std::snprintf(text, sizeof(text), o.seconds_given ? "--seconds %g" : "the default of %g s", o.seconds);
    s.time_limit_text = text;
  } else {
    s.timeout_ns = board::kNever;
  }

  for (const std::string& text_to_fail : o.fail) {
    auto step = std::make_unique<FailOnStep>(SerialPattern::literal(text_to_fail));
    step->where.flag = "--fail";
    s.steps.push_back(std::move(step));
  }
  if (!o.expect.empty()) {
    auto step = std::make_unique<WaitSerialStep>(SerialPattern::literal(o.expect), board::kNever);
    step->where.flag = "--expect";
    s.steps.push_back(std::move(step));
  } else {
    s.run_to_limit = true;
  }
  return s;
}

}  // namespace sim
