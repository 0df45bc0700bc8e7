// The firmware on a noisy converter: the zero offset and the filtered values scatter as the
// arithmetic of the 12-bit noise, the shift to 10 bits, the truncating zero correction and the
// filter's steady-state gain predicts; noise 0 is the ideal converter byte for byte; the
// converter's flags refuse what no converter does.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "board/board.h"
#include "capture/image.h"
#include "measurement/measurement.h"
#include "platform/board_link.h"
#include "report/report_line.h"
#include "sim/subprocess.h"
#include "file_helpers.h"
#include "sim_process.h"

namespace {

// The filter's gain from its 28th step on.
constexpr double kSteadyGain = 0.270156205;

struct Moments {
  double mean = 0, variance = 0;
};

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The 10-bit reading of a converter whose ideal 12-bit result is `code`, with Gaussian noise
// of `rms` counts: the noisy level rounds to a 12-bit code k with probability
// P(k - 1/2 <= code + noise < k + 1/2), and the read gives k >> 2.
Moments reading_moments(int code, double rms) {
  Moments m;
  double second = 0;
  const int reach = static_cast<int>(std::ceil(12 * rms)) + 1;
  for (int k = code - reach; k <= code + reach; ++k) {
    const double p = normal_cdf((k + 0.5 - code) / rms) - normal_cdf((k - 0.5 - code) / rms);
    const double reading = k >> 2;
    m.mean += p * reading;
    second += p * reading * reading;
  }
  m.variance = second - m.mean * m.mean;
  return m;
}

Moments sample_moments(const std::vector<double>& values, size_t from = 0) {
  Moments m;
  const double n = static_cast<double>(values.size() - from);
  for (size_t i = from; i < values.size(); ++i) m.mean += values[i] / n;
  for (size_t i = from; i < values.size(); ++i) m.variance += (values[i] - m.mean) * (values[i] - m.mean) / (n - 1);
  return m;
}

// Many zero calibrations in a row on a converter with noise: the offsets scatter as the mean
// of 500 independent readings does.
TEST(NoisyConverter, TheZeroOffsetScattersAsTheMeanOfFiveHundredReadings) {
  const struct {
    int code;
    double rms;
  } cases[] = {{400, 8.0}, {1000, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + ", noise " + std::to_string(c.rms));
    board::Board hw;
    board::CountSequence input({static_cast<uint16_t>(c.code >> 2)});
    hw.adc().connect(0, &input);
    board::AdcErrorSettings noisy;
    noisy.noise_rms_counts = c.rms;
    hw.adc().errors().seed(2024);
    hw.adc().errors().set(noisy);
    platform::attach_board(&hw);  // no host: the calibration lines go nowhere
    const int runs = 400;
    std::vector<double> offsets;
    for (int i = 0; i < runs; ++i) {
      calibrate_adc_zero();
      offsets.push_back(ADC_ZERO_OFFSET);
    }
    platform::attach_board(nullptr);

    const Moments reading = reading_moments(c.code, c.rms);
    const double predicted_sd = std::sqrt(reading.variance / calibration_samples);
    const Moments got = sample_moments(offsets);
    EXPECT_NEAR(got.mean, reading.mean, 4 * predicted_sd / std::sqrt(runs));
    // The sample deviation of 400 values is within 3.5 % of the true one, one sigma.
    EXPECT_NEAR(std::sqrt(got.variance) / predicted_sd, 1.0, 0.15) << "predicted " << predicted_sd;
  }
}

std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "noise-" + name; }

constexpr auto slurp = test_files::read;

// A whole run: calibrated at 12-bit code 400, then measuring code 2400 for 20,000 cycles.
struct NoiseCase {
  double rms;
};
void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.rms << " counts RMS"; }

class FilteredNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(FilteredNoise, TheFilteredValuesHaveTheSteadyStateSpreadOfTheFilter) {
  const double rms = GetParam().rms;
  const int calibration_code = 400, measured_code = 2400;
  const std::string counts = temp("levels-" + std::to_string(static_cast<int>(rms * 10)) + ".txt");
  {
    std::ofstream out(counts);
    for (int i = 0; i < calibration_samples; ++i) out << (calibration_code >> 2) << "\n";
    out << (measured_code >> 2) << "\n";
  }
  const int cycles = 20100, settled = 100;
  const sim::ProcessResult run =
      sim_run({"--input", "counts:" + counts, "--adc-noise", std::to_string(rms), "--seed", "31337", "--cycles",
               std::to_string(cycles), "--seconds", "2000", "--no-panel", "--quiet"});
  ASSERT_EQ(run.status, 0) << run.err;

  double calibration = -1;
  std::vector<double> raw, filtered;
  std::vector<int> shifts;
  sim::ReportReader reader;
  reader.feed(reinterpret_cast<const uint8_t*>(run.out.data()), run.out.size(),
              [&](const sim::Line& line, std::string_view) {
                if (line.kind == sim::LineKind::calibration) calibration = line.calibration;
                if (line.kind != sim::LineKind::report) return;
                raw.push_back(line.report.raw);
                filtered.push_back(line.report.filtered);
                shifts.push_back(line.report.raw - line.report.calibrated);
              });
  ASSERT_EQ(raw.size(), static_cast<size_t>(cycles));
  EXPECT_EQ(reader.counts().unreadable, 0u);

  // The zero: the mean of 500 readings, one draw of a spread of sqrt(variance / 500).
  const Moments at_zero = reading_moments(calibration_code, rms);
  EXPECT_NEAR(calibration, at_zero.mean, 4 * std::sqrt(at_zero.variance / calibration_samples) + 0.005);

  // The zero correction truncates: every reading loses the same whole number of counts, the
  // offset plus 24 rounded up.
  for (size_t i = 0; i < shifts.size(); ++i) ASSERT_EQ(shifts[i], shifts[0]) << "cycle " << i + 1;
  EXPECT_GE(shifts[0], calibration + ZERO_OFFSET_ADJUSTMENT - 0.005);
  EXPECT_LE(shifts[0], calibration + ZERO_OFFSET_ADJUSTMENT + 1.005);

  // The readings themselves: 12-bit noise, rounding to codes and the shift to 10 bits.
  const Moments reading = reading_moments(measured_code, rms);
  const Moments got_raw = sample_moments(raw, settled);
  const double n = cycles - settled;
  EXPECT_NEAR(got_raw.mean, reading.mean, 4 * std::sqrt(reading.variance / n));
  EXPECT_NEAR(got_raw.variance / reading.variance, 1.0, 4 * std::sqrt(2 / n) + 0.01);

  // The filter in its steady state: x' = x + K (z - x) with white z of variance s^2 has the
  // variance K / (2 - K) s^2 and neighbours correlated by 1 - K.
  const double rho = 1 - kSteadyGain;
  const double predicted_variance = kSteadyGain / (2 - kSteadyGain) * reading.variance;
  const Moments got = sample_moments(filtered, settled);
  EXPECT_NEAR(got.mean, reading.mean - shifts[0], 4 * std::sqrt(predicted_variance / n * (1 + rho) / (1 - rho)));
  // Neighbouring values are correlated: the variance's estimate is as good as that of
  // n (1 - rho^2) / (1 + rho^2) independent values (about 3 % here).
  const double relative_sd = std::sqrt(2 / (n * (1 - rho * rho) / (1 + rho * rho)));
  EXPECT_NEAR(got.variance / predicted_variance, 1.0, 4 * relative_sd) << "predicted " << predicted_variance;
  double lag = 0;
  for (size_t i = settled + 1; i < filtered.size(); ++i)
    lag += (filtered[i] - got.mean) * (filtered[i - 1] - got.mean) / ((n - 1) * got.variance);
  EXPECT_NEAR(lag, rho, 0.03);
}

// 1 count RMS: the shift to 10 bits, not the noise, sets the spread (a 10-bit reading of 600
// or 599); 6 and 24 counts: the noise does.
INSTANTIATE_TEST_SUITE_P(Rms, FilteredNoise, ::testing::Values(NoiseCase{1.0}, NoiseCase{6.0}, NoiseCase{24.0}),
                         [](const auto& info) { return "rms_" + std::to_string(static_cast<int>(info.param.rms)); });

// What a run shows: serial bytes and the final picture.
struct Outcome {
  int status;
  std::string serial, screen, err;
};

Outcome outcome(const std::string& name, std::vector<std::string> flags) {
  const std::string serial = temp(name + ".serial"), screen = temp(name + ".pbm");
  flags.insert(flags.end(), {"--seconds", "4", "--serial", serial, "--screen", screen, "--quiet"});
  const sim::ProcessResult run = sim_run(flags);
  return {run.status, slurp(serial), slurp(screen), run.err};
}

TEST(NoisyConverter, NoiseZeroIsTheIdealConverterAndTheSeedFixesTheNoise) {
  for (const std::string input : {"demo", "sine:1.65,1.2,0.7"}) {
    SCOPED_TRACE(input);
    const Outcome ideal = outcome("ideal", {"--input", input});
    ASSERT_EQ(ideal.status, 0) << ideal.err;
    ASSERT_GT(ideal.serial.size(), 1000u);
    const Outcome zero = outcome("zero", {"--input", input, "--adc-noise", "0", "--adc-offset", "0", "--adc-gain",
                                          "-0", "--adc-dnl", "2048:1", "--seed", "99"});
    EXPECT_EQ(zero.serial, ideal.serial);
    EXPECT_EQ(zero.screen, ideal.screen);

    const Outcome noisy = outcome("noisy", {"--input", input, "--adc-noise", "12", "--seed", "7"});
    const Outcome again = outcome("again", {"--input", input, "--adc-noise", "12", "--seed", "7"});
    const Outcome other = outcome("other", {"--input", input, "--adc-noise", "12", "--seed", "8"});
    EXPECT_NE(noisy.serial, ideal.serial);
    EXPECT_EQ(again.serial, noisy.serial);
    EXPECT_EQ(again.screen, noisy.screen);
    EXPECT_NE(other.serial, noisy.serial);
  }
}

TEST(NoisyConverter, ImpossibleConverterValuesExitWithStatusTwoNamingTheFlag) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--adc-offset", "4096"}, "--adc-offset '4096': expected 12-bit counts -4095..4095"},
      {{"--adc-offset", "two"}, "--adc-offset 'two'"},
      {{"--adc-offset", ""}, "--adc-offset ''"},
      {{"--adc-offset"}, "--adc-offset: missing value"},
      {{"--adc-gain", "-50.5"}, "--adc-gain '-50.5': expected per cent -50..50"},
      {{"--adc-gain", "1%"}, "--adc-gain '1%'"},
      {{"--adc-gain", "inf"}, "--adc-gain 'inf'"},
      {{"--adc-noise", "-0.1"}, "--adc-noise '-0.1': expected RMS 12-bit counts 0..1000"},
      {{"--adc-noise", "nan"}, "--adc-noise 'nan'"},
      {{"--adc-noise=1e4"}, "--adc-noise '1e4'"},
      {{"--adc-dnl", "2048"}, "--adc-dnl '2048': '2048': expected CODE:WIDTH"},
      {{"--adc-dnl", "100:0,101:1"}, "--adc-dnl '100:0,101:1': codes 100 and 101: their spans overlap"},
      {{"--adc-dnl", "4095:2"}, "--adc-dnl '4095:2'"},
      {{"--seed", "-1"}, "--seed '-1': expected a whole number"},
      {{"--seed", "18446744073709551616"}, "--seed '18446744073709551616'"},
      {{"--seed", "0x10"}, "--seed '0x10'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const std::string serial = temp("refused.serial");
    std::vector<std::string> args = {"--serial", serial, "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const sim::ProcessResult run = sim_run(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(slurp(serial).empty()) << "nothing written";
  }
  EXPECT_EQ(sim_run({"--adc-offset", "-4095", "--adc-gain", "50", "--adc-noise", "1000", "--seed",
                     "18446744073709551615", "--adc-dnl", "1:0,4094:64", "--seconds", "1", "--quiet"})
                .status,
            0)
      << "the limits themselves are allowed";
}

// The README's section on the noisy converter: its commands give its two pictures and the
// serial lines it shows, the first ones they write.
TEST(NoisyConverter, TheReadmeSectionShowsWhatItsCommandsGive) {
  const std::string source = VOLTMON_SOURCE_DIR;
  const std::string readme = slurp(source + "/README.md");
  const size_t from = readme.find("\n## A converter with noise\n");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::vector<std::string> blocks;  // the text of each ``` block
  for (size_t at = section.find("\n```"); at != std::string::npos;) {
    const size_t body = section.find('\n', at + 1) + 1;
    const size_t end = section.find("\n```", body - 1);
    blocks.push_back(section.substr(body, end + 1 - body));
    at = section.find("\n```", end + 4);
  }
  ASSERT_EQ(blocks.size(), 3u) << "the commands, the ideal run's lines, the noisy run's lines";

  const std::string dir = temp("readme");
  mkdir(dir.c_str(), 0755);
  const std::string sim = VOLTMON_SIM_PATH;
  const sim::ProcessResult run = sim::run_process(
      {"bash", "-c", "cd '" + dir + "' && PATH='" + sim.substr(0, sim.rfind('/')) + "':\"$PATH\" && " + blocks[0]});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [made, shown] : {std::pair<std::string, std::string>{"ideal.png", "converter-ideal.png"},
                                    {"noisy.png", "converter-noise.png"}})
    EXPECT_EQ(sim::differing_pixels(sim::read_png_panel(dir + "/" + made), sim::read_png_panel(source + "/doc/" + shown)),
              0)
        << made << " against doc/" << shown;
  for (const auto& [serial, block] : {std::pair<std::string, std::string>{"ideal.txt", blocks[1]}, {"noisy.txt", blocks[2]}}) {
    const std::string got = slurp(dir + "/" + serial);
    // The lines shown are the first the command writes, as it writes them (CR LF).
    std::istringstream lines(block);
    std::string shown_lines;
    for (std::string line; std::getline(lines, line);) shown_lines += line + "\r\n";
    EXPECT_EQ(got.substr(0, shown_lines.size()), shown_lines) << serial << " starts with the lines shown";
  }
}

}  // namespace
