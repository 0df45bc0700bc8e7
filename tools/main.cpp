// voltmon-sim: runs the voltmon firmware from power-up on the simulated board and reports
// what the outside world sees.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sim/error.h"
#include "capture/gif.h"
#include "capture/image.h"
#include "tools/options.h"
#include "capture/output_file.h"
#include "sim/realtime.h"
#include "sim/serial_watch.h"
#include "sim/simulation.h"
#include "sim/version.h"
#include "capture/vcd.h"
#include "view/view.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitNotSeen = 3;
constexpr int kExitInterrupted = 130;
constexpr size_t kViewSerialLines = 8;
constexpr uint64_t kViewQuietNs = 250 * board::kNsPerMs;  // redraw for serial lines after this

std::unique_ptr<sim::OutputFile> output(const std::string& path, const char* what) {
  return path.empty() ? nullptr : std::make_unique<sim::OutputFile>(path, what);
}

void write_png(sim::OutputFile& file, const sim::Rgb& picture) {
  const std::vector<uint8_t> png = sim::encode_png(picture);
  file.write(png.data(), png.size());
}

int run(int argc, char** argv) {
  const sim::Options options = sim::parse_options(argc, argv);
  if (options.help) {
    std::fputs(sim::usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", sim::version_line("voltmon-sim").c_str());
    return 0;
  }
  // The reference first: an unreadable one is a usage error before anything runs.
  std::optional<sim::PanelImage> reference;
  if (!options.compare.empty()) reference = sim::read_pbm(options.compare);
  sim::Simulation simulation(options);
  board::Clock& clock = simulation.hw().clock();

  // Open every output before the run, so a bad path fails at once and nothing is half-written.
  const bool serial_to_file = options.serial != "-" && !options.serial_pty();
  auto serial_file = output(serial_to_file ? options.serial : "", "--serial");
  auto screen_file = output(options.screen, "--screen");
  auto gif_file = output(options.gif, "--gif");
  auto vcd_file = output(options.i2c_vcd, "--i2c-vcd");
  auto diff_file = output(options.diff, "--diff");

  if (options.serial_pty()) {
    std::fprintf(stderr, "voltmon-sim: serial port on %s\n", simulation.pty_path().c_str());
    std::fflush(stderr);
  }

  // The logic analyser on the bus.
  std::unique_ptr<sim::VcdWriter> vcd;
  if (vcd_file) {
    const uint64_t to = options.vcd_to_seconds < 0 ? board::kNever : sim::ns_of(options.vcd_to_seconds);
    vcd = std::make_unique<sim::VcdWriter>([&](const char* data, size_t length) { vcd_file->write(data, length); },
                                           sim::ns_of(options.vcd_from_seconds), to);
    simulation.hw().i2c().set_observer([&](const board::I2cTransaction& t) { vcd->add(t); });
    const std::string size = sim::vcd_size_warning(sim::ns_of(options.vcd_from_seconds), std::min(to, sim::ns_of(options.seconds)));
    if (!size.empty()) std::fprintf(stderr, "voltmon-sim: %s\n", size.c_str());
  }

  // Pictures of every frame.
  std::unique_ptr<sim::GifWriter> gif;
  if (gif_file) {
    gif = std::make_unique<sim::GifWriter>([&](const uint8_t* data, size_t length) { gif_file->write(data, length); },
                                           options.look);
    simulation.add_frame_listener(
        [&](uint64_t now) { gif->frame(simulation.screen(), simulation.panel().contrast(), now); });
  }

  // The live view.
  std::unique_ptr<sim::TerminalView> view;
  sim::SerialLines lines(kViewSerialLines);
  uint64_t frames = 0;
  uint64_t drawn_ns = 0;
  const auto redraw = [&] {
    sim::ViewText text;
    const sim::PanelImage image = simulation.screen();
    text.image = &image;
    text.look = options.look;
    text.look.contrast = simulation.panel().contrast();
    char status[96];
    std::snprintf(status, sizeof(status), " voltmon  %.3f s  frame %llu%s", static_cast<double>(clock.now_ns()) / 1e9,
                  static_cast<unsigned long long>(frames), options.paced() ? "" : "  (not in real time)");
    text.status = status;
    text.serial = lines.latest();
    text.columns = view->columns();
    view->draw(sim::render_view(text));
    drawn_ns = clock.now_ns();
  };
  if (options.view) {
    view = std::make_unique<sim::TerminalView>();
    simulation.add_frame_listener([&](uint64_t) {
      ++frames;
      redraw();
    });
    redraw();
  }

  // What the host receives.
  sim::SerialWatch watch(options.expect, options.fail);
  uint64_t decided_ns = 0;
  const bool serial_to_stdout = options.serial == "-" && !options.view;
  simulation.on_serial([&](const uint8_t* data, size_t length) {
    if (serial_file)
      serial_file->write(data, length);
    else if (serial_to_stdout)
      std::fwrite(data, 1, length, stdout);
    if (view) {
      const uint64_t before = lines.completed();
      lines.feed(data, length);
      if (lines.completed() != before && clock.now_ns() - drawn_ns >= kViewQuietNs) redraw();
    }
    if (watch.active() && watch.feed(data, length) != sim::SerialWatch::Verdict::none) {
      decided_ns = clock.now_ns();
      throw board::Stop{};  // ends the run here; the runner catches it
    }
  });
  simulation.on_diagnostic([](const char* message) { std::fprintf(stderr, "voltmon-sim: board: %s\n", message); });

  // Wall-clock pacing, and Ctrl-C ending the run at the instant it arrives.
  sim::catch_interrupts();
  std::optional<sim::Pacer> pacer;
  if (options.paced()) pacer.emplace(options.realtime);
  clock.set_pacer([&](uint64_t now) {
    if (pacer) pacer->pace(now);
    if (sim::interrupted()) clock.set_stop_at(now);
  });

  const platform::RunReport report = simulation.run();
  std::fflush(stdout);
  const sim::PanelImage image = simulation.screen();
  sim::Look look = options.look;
  look.contrast = simulation.panel().contrast();

  if (view) {
    redraw();
    view->restore();
  }
  if (vcd) {
    vcd->finish(report.end_ns);
    vcd_file->commit();
  }
  if (gif) {
    gif->finish(report.end_ns, image, look.contrast);
    gif_file->commit();
  }
  if (screen_file) {
    if (options.screen_pbm) {
      const std::string pbm = sim::encode_pbm(image);
      screen_file->write(pbm.data(), pbm.size());
    } else {
      write_png(*screen_file, sim::render(image, look));
    }
    screen_file->commit();
  }
  if (serial_file) serial_file->commit();
  int differing = 0;
  if (reference && (differing = sim::differing_pixels(image, *reference)) > 0) {
    write_png(*diff_file, sim::render_difference(image, *reference, look));
    diff_file->commit();
  }

  if (simulation.panel().scroll_commands())
    std::fprintf(stderr, "voltmon-sim: panel: %llu scroll commands; scrolling is not modelled, the pictures do not show it\n",
                 static_cast<unsigned long long>(simulation.panel().scroll_commands()));
  if (simulation.panel().unknown_commands())
    std::fprintf(stderr, "voltmon-sim: panel: %llu unknown command bytes\n",
                 static_cast<unsigned long long>(simulation.panel().unknown_commands()));
  if (!options.quiet) std::fprintf(stderr, "voltmon-sim: %s\n", sim::summary(report).c_str());

  const double end_s = static_cast<double>(report.end_ns) / 1e9;
  if (differing)
    std::fprintf(stderr, "voltmon-sim: --compare %s: %d pixels differ; difference picture in %s\n",
                 options.compare.c_str(), differing, options.diff.c_str());
  if (sim::interrupted()) {
    std::fprintf(stderr, "voltmon-sim: interrupted at %.3f s of virtual time\n", end_s);
    return kExitInterrupted;
  }
  switch (watch.verdict()) {
    case sim::SerialWatch::Verdict::failed:
      std::fprintf(stderr, "voltmon-sim: --fail '%s' seen at %.3f s\n", watch.matched().c_str(),
                   static_cast<double>(decided_ns) / 1e9);
      return kExitFailed;
    case sim::SerialWatch::Verdict::expected:
      if (!options.quiet)
        std::fprintf(stderr, "voltmon-sim: --expect '%s' seen at %.3f s\n", watch.matched().c_str(),
                     static_cast<double>(decided_ns) / 1e9);
      break;
    case sim::SerialWatch::Verdict::none:
      if (watch.expecting()) {
        std::fprintf(stderr, "voltmon-sim: --expect '%s' not seen in %.3f s\n", options.expect.c_str(), end_s);
        return kExitNotSeen;
      }
      break;
  }
  return differing ? kExitFailed : 0;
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
