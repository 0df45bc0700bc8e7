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
#include "sim/standard_descriptors.h"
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
    sim::print_to_standard_output(sim::usage());
    return 0;
  }
  if (options.version) {
    sim::print_to_standard_output(sim::version_line("voltmon-sim") + "\n");
    return 0;
  }
  // No output may destroy another output or an input.
  sim::check_distinct_files(sim::files_named(options));
  // The reference first: an unreadable one is a usage error before anything runs.
  std::optional<sim::PanelImage> reference;
  if (!options.compare.empty()) reference = sim::read_pbm(options.compare);
  sim::Simulation simulation(options);
  board::Clock& clock = simulation.hw().clock();

  // Open every output before the run, so a bad path fails at once and nothing is half-written.
  const bool serial_to_file = options.serial != "-" && !options.serial_pty();
  auto serial_file = output(serial_to_file ? options.serial : "", "--serial");
  if (options.serial == "-" && !options.view)
    serial_file = std::make_unique<sim::OutputFile>(sim::OutputFile::standard_output("standard output"));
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
    gif = std::make_unique<sim::GifWriter>([&](const uint8_t* data, size_t length) { gif_file->append(data, length); },
                                           options.look);
    simulation.add_frame_listener([&](uint64_t now) {
      gif->frame(simulation.screen(), simulation.panel().contrast(), now);
      gif_file->stop_if_failed();
    });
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
    text.rows = view->rows();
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
  simulation.on_serial([&](const uint8_t* data, size_t length) {
    if (serial_file) serial_file->write(data, length);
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
  // Each output stands or falls on its own.
  std::vector<std::string> failed;
  sim::finish_output(vcd_file.get(), [&] { vcd->finish(report.end_ns); }, failed);
  sim::finish_output(gif_file.get(), [&] { gif->finish(report.end_ns, image, look.contrast); }, failed);
  sim::finish_output(screen_file.get(), [&] {
    if (options.screen_pbm) {
      const std::string pbm = sim::encode_pbm(image);
      screen_file->write(pbm.data(), pbm.size());
    } else {
      write_png(*screen_file, sim::render(image, look));
    }
  }, failed);
  sim::finish_output(serial_file.get(), {}, failed);
  const int differing = reference ? sim::differing_pixels(image, *reference) : 0;
  if (differing)
    sim::finish_output(diff_file.get(), [&] { write_png(*diff_file, sim::render_difference(image, *reference, look)); },
                       failed);
  else if (reference)
    sim::remove_stale(options.diff);  // the pictures agree: an old difference picture would mislead
  for (const std::string& message : failed) std::fprintf(stderr, "voltmon-sim: %s\n", message.c_str());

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
  if (!failed.empty()) return 2;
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
  sim::occupy_standard_descriptors();
  try {
    return run(argc, argv);
  } catch (const sim::UsageError& e) {
    std::fprintf(stderr, "voltmon-sim: %s\nTry 'voltmon-sim --help' for more information.\n", e.what());
    return 2;
  } catch (const sim::OutputError& e) {
    std::fprintf(stderr, "voltmon-sim: %s\n", e.what());
    return 2;
  }
}
