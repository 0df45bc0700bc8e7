// voltmon-sim: runs the voltmon firmware from power-up on the simulated board and reports
// what the outside world sees.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/error.h"
#include "tools/image.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/simulation.h"

namespace {

bool ends_with(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

int run(int argc, char** argv) {
  const sim::Options options = sim::parse_options(argc, argv);
  if (options.help) {
    std::fputs(sim::usage().c_str(), stdout);
    return 0;
  }
  sim::Simulation simulation(options);

  // Open every output before the run, so a bad path fails at once and nothing is half-written.
  std::unique_ptr<sim::OutputFile> serial_file;
  if (options.serial != "-") serial_file = std::make_unique<sim::OutputFile>(options.serial, "--serial");
  std::unique_ptr<sim::OutputFile> screen_file;
  if (!options.screen.empty()) screen_file = std::make_unique<sim::OutputFile>(options.screen, "--screen");

  simulation.on_serial([&](const uint8_t* data, size_t length) {
    if (serial_file)
      serial_file->write(data, length);
    else
      std::fwrite(data, 1, length, stdout);
  });
  simulation.on_diagnostic([](const char* message) { std::fprintf(stderr, "voltmon-sim: board: %s\n", message); });

  const platform::RunReport report = simulation.run();
  std::fflush(stdout);

  if (screen_file) {
    const sim::PanelImage image = simulation.screen();
    if (ends_with(options.screen, ".pbm")) {
      const std::string pbm = sim::encode_pbm(image);
      screen_file->write(pbm.data(), pbm.size());
    } else {
      sim::Look look;
      look.contrast = simulation.panel().contrast();
      const std::vector<uint8_t> png = sim::encode_png(sim::render(image, look));
      screen_file->write(png.data(), png.size());
    }
    screen_file->commit();
  }
  if (serial_file) serial_file->commit();

  if (simulation.panel().unknown_commands())
    std::fprintf(stderr, "voltmon-sim: panel: %llu unknown command bytes\n",
                 static_cast<unsigned long long>(simulation.panel().unknown_commands()));
  if (!options.quiet) std::fprintf(stderr, "voltmon-sim: %s\n", sim::summary(report).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const sim::UsageError& e) {
    std::fprintf(stderr, "voltmon-sim: %s\nTry 'voltmon-sim --help' for more information.\n", e.what());
    return 2;
  }
}
