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
#include "sim/realtime.h"
#include "sim/steps.h"
#include "sim/text.h"
#include "web/server.h"

namespace sim {

namespace {

// Numbers on the command line are written plainly: digits, an optional fraction and exponent;
// no sign, no blanks, no hexadecimal, inf or nan (strtod and strtoull would take all of them,
// and ' -1' as a count would wrap to 2^64 - 1).
bool plain_digits(const std::string& text) {
  // The empty check comes first because find_first_not_of finds nothing wrong in an empty string,
  // which would then pass as a number.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Plain digits as a 64-bit whole number, or false (not plain, or too large).
bool whole_value(const std::string& text, uint64_t& value) {
  // The digit check runs before strtoull, so a sign or blank does not reach it. `value` is left
  // alone when this check fails, but it has already been overwritten when the range check below
  // fails.
  if (!plain_digits(text)) return false;
  // strtoull reports overflow through errno alone and does not clear it on success, so it is
  // zeroed first. For 18446744073709551616, one above the maximum, errno becomes ERANGE and the
  // result is false.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// Walks the text once with a single index: digits, an optional point with more digits, an optional
// exponent, then the end. '1.5e3' passes with two mantissa digits; '.5' and '5.' pass too, since
// digits on one side of the point are enough.
bool plain_decimal(const std::string& text) {
  size_t i = 0, digits = 0;
  // Steps over a run of digits from `i` and returns how many there were; zero is a normal answer
  // that the caller judges.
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
  // Both sides of the point are counted together, so this refuses '.', 'e5' and the empty text.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it and its sign: '1e' and '1e+' are refused.
    if (run() == 0) return false;
  }
  // Anything left over, as the 's' in '10s', makes the text no number.
  return i == text.size();
}

// A plain decimal number as a finite double, or false.
bool decimal_value(const std::string& text, double& value) {
  if (!plain_decimal(text)) return false;
  errno = 0;
  value = std::strtod(text.c_str(), nullptr);
  // '1e999' is written plainly but is too large for a double: strtod sets errno to ERANGE and
  // returns infinity, and either one refuses it.
  return errno == 0 && std::isfinite(value);
}

// Shared by the flags that take a time. Zero is accepted, and a negative time cannot get through
// because decimal_value takes no sign; other code relies on that when it uses a negative time to
// mean 'not given'.
double parse_seconds(const std::string& flag, const std::string& text) {
  double v;
  if (!decimal_value(text, v)) throw UsageError(flag + " '" + excerpt(text) + "': expected a number of seconds, 0 or more");
  // The bound keeps times well inside 64 bits once they are nanoseconds: 1e7 s is 1e16 ns, against
  // a maximum of about 1.8e19.
  if (v > 1e7) throw UsageError(flag + " '" + excerpt(text) + "': more than 10,000,000 seconds");
  return v;
}

}  // namespace

// Zero is refused as well as malformed text, because a stored count of 0 stands for 'no limit
// given' in scenario_of.
uint64_t parse_count(const std::string& flag, const std::string& text) {
  uint64_t v = 0;
  if (!whole_value(text, v) || v == 0)
    throw UsageError(flag + " '" + excerpt(text) + "': expected a whole number from 1 to " +
                     std::to_string(UINT64_MAX));
  return v;
}

namespace {

// Sets the mode and, for the two timed modes, the second at which the host changes. The prefixes
// are tried from left to right, and the error is reached when neither fits.
void parse_host(const std::string& text, Options& o) {
  // Returns false and leaves `o` untouched unless the prefix matches. A match with a bad number
  // throws from parse_seconds instead of trying the next prefix.
  const auto timed = [&](const std::string& prefix, HostMode mode) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    o.host = mode;
    // The prefix ends in a colon, which is cut from the name used in messages: 'opens-at:1.5'
    // calls parse_seconds with '--host opens-at' and '1.5'.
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
  // Fewer than ten digits, so at most 999999999, fits a 32-bit long without overflow. Longer or
  // malformed text becomes -1, which is below every permitted `low` and so ends in the same error
  // as a number out of range.
  const long v = plain_digits(text) && text.size() < 10 ? std::strtol(text.c_str(), nullptr, 10) : -1;
  if (v < low || v > high)
    throw UsageError(flag + " '" + excerpt(text) + "': expected a whole number " + std::to_string(low) + ".." +
                     std::to_string(high));
  return v;
}

// Real-time pacing between a hundredth of real time and a million times faster; 0 is no pacing.
using sim::kFastestRatio;
using sim::kSlowestRatio;

double parse_ratio(const std::string& text) {
  double v;
  // Zero skips the range check, since it lies below the slowest ratio yet is a valid choice.
  // Between 0 and the slowest ratio there is a refused gap: 0.005 is an error.
  if (!decimal_value(text, v) || (v != 0 && (v < kSlowestRatio || v > kFastestRatio)))
    throw UsageError("--realtime '" + excerpt(text) +
                     "': expected a ratio of virtual to wall time from 0.01 to 1000000, or 0 (as fast as possible)");
  return v;
}

// The chip's unique ID: 1 to 16 hexadecimal digits, 0x in front allowed.
uint64_t parse_chip_id(const std::string& text) {
  // The prefix is cut before the digits are counted, so '0x' with 16 digits is accepted and '0x'
  // alone is refused as empty.
  const std::string digits = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? text.substr(2) : text;
  uint64_t id = 0;
  // Sixteen digits of four bits each fill the 64 bits exactly; one more would push the first digit
  // out of the top.
  bool ok = !digits.empty() && digits.size() <= 16;
  for (char c : digits) {
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) ok = false;
    // Shifts in one digit at a time, highest first: 'E6' gives 0xE, then 0xE << 4 | 6 = 0xE6. A
    // bad character has v = -1, masked to 15 here, but `ok` is already false and the result is
    // dropped.
    id = id << 4 | static_cast<uint64_t>(v & 0xF);
  }
  if (!ok) throw UsageError("--chip-id '" + text + "': expected the chip's 64-bit ID as 1 to 16 hexadecimal digits");
  return id;
}

// Power, resets and the port's identity; false if `flag` is none of theirs.
template <typename Next, typename NoValue>
bool parse_power_and_port(const std::string& flag, Next next, NoValue no_value, Options& o) {
  // `next` moves the caller's argument index, so it may be called only once the flag has matched.
  // Passing it by value is fine: the lambda holds references, and a copy still moves the same
  // index.
  if (flag == "--power-cycle-at") {
    o.power_cycle_at.push_back(parse_seconds(flag, next()));
  } else if (flag == "--chip-id") {
    o.chip_id = parse_chip_id(next());
  } else if (flag == "--usb-info") {
    no_value();
    o.usb_info = true;
  } else if (flag == "--pty-link") {
    o.pty_link = next();
    // An empty path has to be refused here, because o.pty_link being empty is how the rest of the
    // program reads 'no --pty-link given'.
    if (o.pty_link.empty()) throw UsageError("--pty-link: empty path");
  } else if (flag == "--wait-for-host") {
    no_value();
    o.wait_for_host = true;
  } else {
    // Nothing has been consumed or changed at this point, so the caller can go on to compare the
    // flag with others.
    return false;
  }
  return true;
}

// The converter's flags: a decimal number within the converter's limits, the DNL list, the
// seed.
bool parse_adc_flag(const std::string& flag, const std::function<std::string()>& next, Options& o) {
  // Reads one value and checks it against the limit, whose problem text is empty when the number
  // is acceptable. It uses strtod directly and not decimal_value because offset and gain may be
  // negative: '--adc-offset -3' is valid.
  const auto number = [&](const board::AdcLimit& limit) {
    const std::string text = next();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // `end` must reach the end of the text, so '3x' is refused, and the empty text is excluded
    // separately because strtod would stop at its end too.
    const bool numeric = !text.empty() && errno == 0 && end == text.c_str() + text.size() && std::isfinite(v);
    // The limit is asked only about a finite number; for other text the message is built from the
    // limit's own wording of what it expects.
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
    // The parser fills o.adc.dnl itself and returns a problem text, empty on success.
    const std::string problem = board::parse_dnl_list(text, o.adc.dnl);
    if (!problem.empty()) throw UsageError(flag + " '" + text + "': " + problem);
  } else if (flag == "--seed") {
    const std::string text = next();
    // Unlike parse_count this accepts 0, which is a valid seed.
    if (!whole_value(text, o.seed))
      throw UsageError(flag + " '" + text + "': expected a whole number 0..18446744073709551615");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The ranges and defaults in this text are written by hand. A change to a bound in the parsers,
// such as 1..32 for --scale or 0.01 to 1000000 for --realtime, needs the same change here. The raw
// string ends at the first closing parenthesis followed by a double quote, so the text must not
// contain that pair.
std::string usage() {
  return R"(Usage: voltmon-sim [OPTION]...
Runs the voltmon firmware from power-up on the simulated RP2350 board: the bytes
on the USB serial port and the picture on the OLED panel, in virtual time.
The device takes its input while it calibrates (the first half second) as its
zero: ground it at power-up and apply the voltage later, as a scenario does.
The full reference: man voltmon-sim, and man voltmon-scenario for scenarios.

Run:
  --seconds S          virtual run time (default 10, when --cycles is not given)
  --cycles N           stop after the N-th measurement cycle
  --input SOURCE       the voltage at GPIO26:
                         const:V, sine:MEAN,AMPL,HZ, square:LOW,HIGH,HZ,
                         ramp:FROM,TO,SECONDS, csv:FILE (seconds,volts lines),
                         counts:FILE (analogRead values, one a line),
                         demo (default: 0 V while the device calibrates)
  --realtime [RATIO]   pace virtual time: RATIO virtual seconds per second
                       (0.01 to 1000000, default 1; 0: as fast as possible)
  --no-panel           nothing answers on the I2C bus at 0x3C
  --no-display-memory  the display kit cannot obtain its frame buffer
  --power-cycle-at S   power off at second S for 100 ms (repeatable)
  --chip-id HEX        the chip's unique ID, the USB serial number
  --usb-info           print the USB descriptors as lsusb -v does, then exit

Scenarios (YAML files of timed steps, see voltmon-scenario(5)):
  --scenario FILE      run FILE instead of the run flags (repeatable: each in
                       a process of its own, exit status the worst of them)
  -j N, --jobs N       scenario processes at a time (default: one per CPU)
  --junit FILE         JUnit XML of the scenarios
  An example with a step of every kind: scenarios/tour.yaml.

USB serial port:
  --serial FILE        the bytes the host receives (default -, standard output)
  --serial pty         the port as a pseudo-terminal (path on standard error)
  --pty-link PATH      with --serial pty: a symbolic link kept to the terminal
                       (default: ./usb-Generic_RP2350_<serial>-if00), made only
                       where nothing is or over a dangling link
  --wait-for-host      with --serial pty: hold time at power-up until opened
  --host MODE          reading (default), none, opens-at:S, stops-reading-at:S
  --expect TEXT        stop with status 0 when the stream shows TEXT (3: never)
  --fail TEXT          stop with status 1 when the stream shows TEXT

Reports:
  --csv FILE           one row per report line, with its virtual time
  --json FILE          a summary of the run

Panel pictures:
  --screen FILE        the picture at the end, FILE.pbm or FILE.png
  --gif FILE           an animated GIF, one frame per frame sent to the panel
  --theme THEME        white (default), blue or yellow-blue
  --scale N            screen pixels per panel pixel, 1..32 (default 4)
  --gap N              dark pixels between panel pixels (default 1)
  --compare REF.pbm    exit status 1 if the picture at the end differs
  --diff FILE          the difference picture (default REF.diff.png)
  --view               a live view of the panel in the terminal
  --web [ADDR:]PORT    the board in a browser (PORT 0: any free port)

The converter (counts of the 12-bit result; off by default):
  --adc-offset C       add C counts (-4095..4095)
  --adc-gain P         gain error of P per cent (-50..50)
  --adc-noise R        Gaussian noise of R counts RMS (0..1000)
  --adc-dnl CODE:WIDTH,...
                       codes WIDTH steps wide (0..64; 0: a missing code)
  --seed N             seed of the noise (default 5489)

Logic analyser:
  --i2c-vcd FILE       SCL and SDA as a Value Change Dump (GTKWave, sigrok)
  --i2c-vcd-from S     start the capture at second S (default 0)
  --i2c-vcd-to S       end the capture at second S (default: the end)

Other:
  --quiet              no summary on standard error
  -h, --help           this text
  --version            the version and the git commit it was built from

Exit status: 0 success, 1 --fail's text seen, a --compare difference or a
failed scenario step, 2 a wrong flag, input or file, or an output that could
not be written (also standard output: | head), 3 --expect's text not seen,
4 the board stayed in its USB boot loader, 128+N signal N ended the run with
its outputs written (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).

Examples:
  voltmon-sim --cycles 500 --csv lines.csv --json run.json --quiet > /dev/null
  voltmon-sim --input const:0 --expect '零点校准值: 0.00' --seconds 5 >/dev/null
  voltmon-sim --scenario scenarios/grounded-then-1v2.yaml --serial serial.txt
  voltmon-sim --seconds 20 --gif run.gif --scale 3 --quiet > /dev/null
  voltmon-sim --cycles 5 --i2c-vcd bus.vcd --i2c-vcd-from 1.5 --quiet >/dev/null
  voltmon-sim --host stops-reading-at:3 --no-panel
  voltmon-sim --view --realtime --input demo
  voltmon-sim --web 0 --input const:0             # then open the address shown
  voltmon-sim --serial pty --seconds 600          # then: picocom /dev/pts/N
  voltmon-sim --serial pty --wait-for-host --power-cycle-at 20 --seconds 60
)";
}

// Lists what the run will touch as label, path and whether it is written (true) or read (false).
// The caller uses the list to find clashes, so a new flag that names a file needs a row here.
// Flags not given leave an empty path in their row.
std::vector<RunPath> files_named(const Options& o) {
  const bool serial_to_file = o.serial != "-" && !o.serial_pty();
  // The label of the --input row below keeps the part before the file name: 'csv:a.csv' has 9
  // characters and 'a.csv' 5, so the first 4, 'csv:', remain. The subtraction needs this name to
  // be no longer than o.input.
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
  // Scenario files are inputs too, so an output that names one of them can be caught before it is
  // overwritten.
  for (const std::string& scenario : o.scenarios) paths.push_back({"--scenario", scenario, false});
  return paths;
}

// 'ref.pbm' becomes 'ref.diff.png', and a name without that ending just gets the suffix added.
std::string default_diff_path(const std::string& reference) {
  const std::string ext = ".pbm";
  std::string base = reference;
  // The name must be longer than the extension, so a file called just '.pbm' keeps its name and
  // becomes '.pbm.diff.png'.
  if (base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
    base.resize(base.size() - ext.size());
  return base + ".diff.png";
}

namespace {
// A text to look for in the serial stream, within the bounds of the scenario files' texts.
void checked_text(const char* flag, const std::string& text) {
  // The pattern is built only to see whether it is refused, then dropped; scenario_of builds it
  // again for the run. Checking here turns a refusal into a usage error that names the flag.
  try {
    SerialPattern::literal(text);
  } catch (const SerialPattern::Refused& e) {
    throw UsageError(std::string(flag) + ": " + e.what());
  }
}
}  // namespace

// Works in two stages. The loop reads each flag and checks its value alone; the checks between
// flags come after it, so the order of flags on the command line does not matter for them.
Options parse_options(int argc, const char* const* argv) {
  Options o;
  // These four remember that a flag was typed, which the stored value cannot show: '--gap 1'
  // leaves the same number as the default but is treated differently below.
  bool host_given = false;
  bool realtime_given = false;
  bool vcd_window_given = false;
  bool gap_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    bool inline_value = false;
    const size_t eq = flag.find('=');
    // Splits at the first '=', so '--fail=a=b' has the value 'a=b'. Short flags are not split.
    if (flag.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_value = true;
    }
    // Returns the value after '=' or else consumes the following word, moving `i` so that the loop
    // does not take that word for a flag. Each call without '=' consumes another word, so a branch
    // must call it once.
    const auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= argc) throw UsageError(flag + ": missing value");
      return argv[++i];
    };
    const auto no_value = [&] {
      // Without this, '--quiet=no' would be accepted and would switch quiet on.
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
        // The name must be longer than the extension, so '.png' by itself is refused.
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
      // The upper bound is one less than the largest scale. Whether the gap fits the scale in use
      // is checked after the loop, because --scale may come later.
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
      // A following word that starts with '-' is taken as the ratio only if a digit comes next:
      // '--realtime --view' leaves the ratio at 1, while '--realtime -1' reaches parse_ratio and
      // is refused. Looking at the second character is within bounds, since after '-' there is at
      // least the terminating zero.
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
      // A non-empty text is enough to detect the repetition, because an empty one is refused just
      // below.
      if (!o.expect.empty()) throw UsageError("--expect: given twice (one text to wait for)");
      o.expect = next();
      if (o.expect.empty()) throw UsageError("--expect: empty text");
      checked_text("--expect", o.expect);
    } else if (flag == "--fail") {
      o.fail.push_back(next());
      if (o.fail.back().empty()) throw UsageError("--fail: empty text");
      checked_text("--fail", o.fail.back());
    } else if (parse_adc_flag(flag, next, o)) {
      // --adc-offset, --adc-gain, --adc-noise, --adc-dnl, --seed
    } else if (flag == "--scenario") {
      o.scenarios.push_back(file_name(next()));
    } else if (flag == "-j" || flag == "--jobs") {
      // The lowest accepted value is 1, which leaves 0 to mean that no number of jobs was given.
      o.jobs = static_cast<unsigned>(parse_whole(flag, next(), 1, 1024));
    } else if (flag.compare(0, 2, "-j") == 0 && flag.size() > 2 && flag[2] != '-') {
      // The joined form: '-j4' passes '4' on. A third character '-' is left to the unknown option
      // error.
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
      // Quotes the whole word from argv and not `flag`, which has lost any '=value'. `i` still
      // points at that word, since no branch has consumed a value.
      throw UsageError("unknown option '" + excerpt(argv[i]) + "'");
    }
  }
  // Help and version leave before the checks between flags, so an incomplete combination does not
  // stop them. Errors found inside the loop still come first.
  if (o.help || o.version) return o;
  if (!o.scenarios.empty()) {
    // A scenario file says what the run flags would.
    for (const char* run_flag : {"--seconds", "--cycles", "--input", "--host", "--expect", "--fail", "--power-cycle-at",
                                 "--adc-offset", "--adc-gain", "--adc-noise", "--adc-dnl", "--seed"})
      for (int i = 1; i < argc; ++i) {
        // The arguments are searched again because the options do not show what was typed:
        // '--seconds 10' stores the same number as the default. Both spellings, with a separate
        // value and with '=', are matched.
        const std::string a = argv[i];
        if (a == run_flag || a.rfind(std::string(run_flag) + "=", 0) == 0)
          throw UsageError(std::string(run_flag) + " cannot be combined with --scenario: the scenario file says it");
      }
    if (o.serial_pty()) throw UsageError("--serial pty cannot be combined with --scenario");
    // '-' is let through in the test below because it is the default of --serial and names no
    // file. --junit and --json are absent from the list: they report on the whole set.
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
    // A scenario set is the one user of this number, so without a scenario it is refused instead
    // of being ignored.
    throw UsageError("-j needs --scenario FILE");
  } else if (!o.junit.empty()) {
    throw UsageError("--junit needs --scenario FILE");
  }
  if (o.serial_pty()) {
    if (host_given)
      throw UsageError("--host cannot be combined with --serial pty: the host is whoever opens the pseudo-terminal");
    // Somebody at a terminal works in wall time, so pacing is on unless a ratio was typed;
    // '--realtime 0' is kept as typed.
    if (!realtime_given) o.realtime = 1.0;
  }
  if (!o.serial_pty() && !o.pty_link.empty()) throw UsageError("--pty-link needs --serial pty");
  if (!o.serial_pty() && o.wait_for_host) throw UsageError("--wait-for-host needs --serial pty");
  if (!o.web.empty() && !realtime_given) o.realtime = 1.0;  // a page is watched in real time
  if (vcd_window_given && o.i2c_vcd.empty()) throw UsageError("--i2c-vcd-from and --i2c-vcd-to need --i2c-vcd FILE");
  // A negative end means the capture runs to the end of the run, and so it is left out of the
  // comparison. Equal start and end are accepted.
  if (o.vcd_to_seconds >= 0 && o.vcd_to_seconds < o.vcd_from_seconds)
    throw UsageError("--i2c-vcd-to " + std::to_string(o.vcd_to_seconds) + " is before --i2c-vcd-from " +
                     std::to_string(o.vcd_from_seconds));
  if (!o.diff.empty() && o.compare.empty()) throw UsageError("--diff needs --compare REF.pbm");
  // Filled in here, before files_named is called, so that the default name takes part in the check
  // for clashing files as well.
  if (!o.compare.empty() && o.diff.empty()) o.diff = default_diff_path(o.compare);
  // A typed gap that leaves no lit pixel is an error: with --scale 4 the largest is 3.
  if (gap_given && o.look.gap >= o.look.scale)
    throw UsageError("--gap " + std::to_string(o.look.gap) + ": must be less than --scale " +
                     std::to_string(o.look.scale));
  // The default gap gives way to a small scale instead: '--scale 1' alone lowers it from 1 to 0.
  if (!gap_given && o.look.gap >= o.look.scale) o.look.gap = o.look.scale - 1;
  return o;
}

// Turns the run flags into the same structure a scenario file is loaded into, so that both kinds
// of run go through the same code. It expects options that parse_options has already checked.
Scenario scenario_of(const Options& o) {
  Scenario s;
  s.name = "command line";
  s.input = o.input;
  s.input_where.flag = "--input";
  // The two timed modes set only the state at power-up here; the change comes from a timed step
  // added below. That is why stops_reading_at starts with the same values as reading.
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
    // The flag is set through timed.step because `step` was moved from on the line before and is
    // now null.
    timed.step->where.flag = flag;
    s.timed.push_back(std::move(timed));
  };
  // Steps are added by kind, the host's first and then the power cycles in the order typed; they
  // are not sorted by time here.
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
  // Three cases. A web run with neither limit has no end of its own. If --seconds was typed, or
  // there is no --cycles, the time limit applies, with the default when none was typed. With
  // --cycles alone there is no time limit. '--cycles 500 --seconds 5' sets both limits.
  if (!o.web.empty() && !o.seconds_given && !o.cycles) {
    s.timeout_ns = board::kNever;  // a page is watched until Ctrl-C
  } else if (o.seconds_given || !o.cycles) {
    s.timeout_ns = ns_of(o.seconds);
    // The text names the source of the limit, so a message does not mention a --seconds that was
    // not typed.
    std::snprintf(text, sizeof(text), o.seconds_given ? "--seconds %g" : "the default of %g s", o.seconds);
    s.time_limit_text = text;
  } else {
    s.timeout_ns = board::kNever;
  }

  // The --fail steps go in ahead of the --expect wait. The wait has to stay last, because main
  // reports the expected text as seen when the steps are done.
  for (const std::string& text_to_fail : o.fail) {
    auto step = std::make_unique<FailOnStep>(SerialPattern::literal(text_to_fail));
    step->where.flag = "--fail";
    s.steps.push_back(std::move(step));
  }
  if (!o.expect.empty()) {
    // The wait has no time limit of its own; the limits set above bound it.
    auto step = std::make_unique<WaitSerialStep>(SerialPattern::literal(o.expect), board::kNever);
    step->where.flag = "--expect";
    s.steps.push_back(std::move(step));
  } else {
    // Without --expect no step marks the end of the run, so it goes on to its limit even when the
    // list is empty or holds only --fail steps.
    s.run_to_limit = true;
  }
  return s;
}

}  // namespace sim
