// voltmon-sim: runs the voltmon firmware from power-up on the simulated board and reports
// what the outside world sees. Every run is a scenario (a file, or the one the run flags
// build); each output is a recorder attached to the run.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/csv.h"
#include "capture/json_summary.h"
#include "capture/recorders.h"
#include "capture/vcd.h"
#include "sim/error.h"
#include "sim/realtime.h"
#include "sim/run.h"
#include "sim/scenario_file.h"
#include "sim/scenario_set.h"
#include "sim/standard_descriptors.h"
#include "sim/usb_info.h"
#include "sim/version.h"
#include "tools/options.h"
#include "view/view_recorder.h"
#include "web/server.h"
#include "web/web_recorder.h"

namespace {

constexpr int kExitUsage = 2;

// The board's USB identity, as a host would read it.
std::string usb_descriptors_of(uint64_t chip_id) {
  board::UsbDescriptors descriptors(chip_id);
  return sim::describe_usb(descriptors);
}

int run_one(const sim::Options& options, sim::Scenario scenario) {
  // The reference first: an unreadable one is a usage error before anything runs.
  std::unique_ptr<sim::CompareRecorder> compare;
  std::optional<sim::PanelImage> reference;
  if (!options.compare.empty()) reference = sim::read_pbm(options.compare);

  sim::RunSettings settings;
  settings.look = options.look;
  settings.realtime = options.realtime;
  settings.serial_pty = options.serial_pty();
  settings.stop_on_interrupt = true;
  settings.chip_id = options.chip_id;
  settings.wait_for_host = options.wait_for_host;
  if (options.serial_pty())
    settings.pty_link =
        options.pty_link.empty() ? sim::serial_by_id_name(board::UsbDescriptors(options.chip_id)) : options.pty_link;
  const bool from_file = !scenario.file.empty();
  sim::Run run(std::move(scenario), settings);

  // Open every output before the run, so a bad path fails at once and nothing is half-written.
  std::vector<std::unique_ptr<sim::Recorder>> recorders;
  const auto add = [&](std::unique_ptr<sim::Recorder> recorder) {
    run.attach(*recorder);
    recorders.push_back(std::move(recorder));
  };
  if (options.serial != "-" && !options.serial_pty())
    add(std::make_unique<sim::SerialRecorder>(options.serial, "--serial"));
  else if (options.serial == "-" && !options.view)
    add(std::make_unique<sim::SerialRecorder>());
  if (!options.screen.empty()) add(std::make_unique<sim::ScreenRecorder>(options.screen, options.screen_pbm, options.look));
  if (!options.gif.empty()) add(std::make_unique<sim::GifRecorder>(options.gif, options.look));
  if (!options.i2c_vcd.empty()) {
    const uint64_t to = options.vcd_to_seconds < 0 ? board::kNever : sim::ns_of(options.vcd_to_seconds);
    add(std::make_unique<sim::VcdRecorder>(options.i2c_vcd, sim::ns_of(options.vcd_from_seconds), to));
    // A run limited by cycles alone lasts about its start-up and 76 ms a cycle.
    const sim::Scenario& s = run.scenario();
    const uint64_t limit = s.timeout_ns != board::kNever || !s.max_cycles
                               ? s.timeout_ns
                               : 1600 * board::kNsPerMs + s.max_cycles * 76 * board::kNsPerMs;
    const std::string size = sim::vcd_size_warning(sim::ns_of(options.vcd_from_seconds), std::min(to, limit));
    if (!size.empty()) std::fprintf(stderr, "voltmon-sim: %s\n", size.c_str());
  }
  if (reference) {
    compare = std::make_unique<sim::CompareRecorder>(options.compare, options.diff, options.look);
    run.attach(*compare);
  }
  if (!options.csv.empty()) add(std::make_unique<sim::CsvRecorder>(options.csv));
  if (!options.json.empty()) add(std::make_unique<sim::JsonRecorder>(options.json));
  if (!options.junit.empty()) add(std::make_unique<sim::JunitRecorder>(options.junit));
  if (options.view) add(std::make_unique<sim::ViewRecorder>(options.look, options.paced()));

  // The view in a browser: its server lives until the outputs are written.
  std::unique_ptr<web::WebRecorder> web_view;
  std::unique_ptr<web::Server> web_server;
  if (!options.web.empty()) {
    web::Settings where = web::parse_listen_address(options.web);
    where.look = options.look;
    web_view = std::make_unique<web::WebRecorder>(run);
    web_server = std::make_unique<web::Server>(where, web_view->link());
    web_view->publish_to(web_server->feed());
    run.attach(*web_view);
    web_server->start();
    for (const std::string& line : web_server->notices()) std::fprintf(stderr, "voltmon-sim: %s\n", line.c_str());
    std::fflush(stderr);
  }

  if (options.serial_pty()) {
    std::fprintf(stderr, "voltmon-sim: serial port on %s\n", run.simulation().pty_path().c_str());
    std::fprintf(stderr, "voltmon-sim: serial port link %s\n", run.simulation().pty_link().c_str());
    std::fflush(stderr);
    run.simulation().pty()->on_new_terminal([&run](const std::string& path) {
      std::fprintf(stderr, "voltmon-sim: serial port back on %s at %.3f s\n", path.c_str(),
                   static_cast<double>(run.now_ns()) / 1e9);
      const sim::PtyHost& pty = *run.simulation().pty();
      if (!pty.link_kept())
        std::fprintf(stderr, "voltmon-sim: serial port link %s: another run took the name meanwhile; left to it\n",
                     pty.link().c_str());
      std::fflush(stderr);
    });
  }
  run.simulation().on_diagnostic([](const char* message) { std::fprintf(stderr, "voltmon-sim: board: %s\n", message); });
  sim::catch_interrupts();

  const sim::RunResult result = run.execute();
  std::fflush(stdout);
  for (const std::string& failure : result.output_failures) std::fprintf(stderr, "voltmon-sim: %s\n", failure.c_str());

  if (run.simulation().panel().scroll_commands())
    std::fprintf(stderr, "voltmon-sim: panel: %llu scroll commands; scrolling is not modelled, the pictures do not show it\n",
                 static_cast<unsigned long long>(run.simulation().panel().scroll_commands()));
  if (run.simulation().panel().unknown_commands())
    std::fprintf(stderr, "voltmon-sim: panel: %llu unknown command bytes\n",
                 static_cast<unsigned long long>(run.simulation().panel().unknown_commands()));
  if (!options.quiet)
    std::fprintf(stderr, "voltmon-sim: %s%s; %s\n", sim::summary(result.power).c_str(),
                 result.ended_power_off ? "; the power off at the end" : "", sim::ending(run.scenario(), result).c_str());
  const int differing = compare ? compare->differing() : 0;
  if (differing)
    std::fprintf(stderr, "voltmon-sim: --compare %s: %d pixels differ; difference picture in %s\n",
                 options.compare.c_str(), differing, options.diff.c_str());
  if (result.end == sim::End::interrupted) {
    const int number = sim::interrupt_signal();
    std::fprintf(stderr, "voltmon-sim: interrupted at %.3f s of virtual time (%s)\n",
                 static_cast<double>(result.report.end_ns) / 1e9, strsignal(number ? number : SIGINT));
    return result.status;
  }
  if (!result.output_failures.empty()) return kExitUsage;
  if (result.end == sim::End::boot_loader) {
    std::fprintf(stderr, "voltmon-sim: the board restarted into its USB boot loader at %.3f s\n",
                 static_cast<double>(result.boot_loader_ns()) / 1e9);
    return result.status;
  }
  if (!result.passed()) {
    if (!result.failure.empty()) std::fprintf(stderr, "voltmon-sim: %s\n", result.failure.c_str());
    return result.status;
  }
  if (!options.quiet) {
    if (from_file)
      std::fprintf(stderr, "voltmon-sim: %s: passed\n", run.scenario().file.c_str());
    else if (!options.expect.empty() && result.end == sim::End::steps_done)
      std::fprintf(stderr, "voltmon-sim: --expect '%s' seen at %.3f s\n", options.expect.c_str(),
                   static_cast<double>(result.report.end_ns) / 1e9);
  }
  return differing ? 1 : 0;
}

// The flags each scenario's own process gets: all but those naming the set and its reports.
sim::ScenarioSet scenario_set(const sim::Options& options, int argc, char** argv) {
  sim::ScenarioSet set;
  set.files = options.scenarios;
  set.jobs = options.jobs;
  set.junit = options.junit;
  set.json = options.json;
  set.quiet = options.quiet;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool dropped = false;
    for (const char* flag : {"--scenario", "--junit", "--json", "--jobs", "-j"}) {
      if (a == flag) {
        ++i;  // and its value
        dropped = true;
      } else if (a.rfind(std::string(flag) + "=", 0) == 0 || (std::string(flag) == "-j" && a.rfind("-j", 0) == 0)) {
        dropped = true;
      }
      if (dropped) break;
    }
    if (!dropped) set.child_args.push_back(a);
  }
  return set;
}

std::string this_program(const char* argv0) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return argv0;
  return std::string(path, static_cast<size_t>(n));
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
  if (options.usb_info) {
    sim::print_to_standard_output(usb_descriptors_of(options.chip_id));
    return 0;
  }
  // No output may destroy another output or an input: those of the command line and those of
  // every scenario, which all run from the same folder.
  std::vector<sim::RunPath> files = sim::files_named(options);
  sim::check_distinct_files(files);  // before a scenario is read: it may be one of them
  std::vector<sim::Scenario> scenarios;
  std::vector<std::string> faults(options.scenarios.size());
  for (size_t i = 0; i < options.scenarios.size(); ++i) {
    const std::string& file = options.scenarios[i];
    try {
      scenarios.push_back(sim::load_scenario(file));
    } catch (const sim::UsageError& e) {
      // CI gets its JUnit report all the same: a malformed scenario is an error there, at the
      // fault's place, and the other files given still run.
      if (options.junit.empty()) throw;
      if (options.scenarios.size() == 1) {
        sim::write_faulty_scenario_junit(options.junit, file, e.what());
        throw;
      }
      faults[i] = e.what();
      continue;
    }
    const std::vector<sim::RunPath> own = sim::files_of(scenarios.back());
    files.insert(files.end(), own.begin(), own.end());
  }
  if (!scenarios.empty()) sim::check_distinct_files(files);
  if (options.scenarios.size() > 1) {
    sim::ScenarioSet set = scenario_set(options, argc, argv);
    set.faults = std::move(faults);
    return sim::run_scenario_set(set, this_program(argv[0]));
  }
  if (scenarios.size() == 1) return run_one(options, std::move(scenarios.front()));
  return run_one(options, sim::scenario_of(options));
}

}  // namespace

int main(int argc, char** argv) {
  sim::occupy_standard_descriptors();
  // A reader that goes away (`| head`) makes writing standard output fail like any other
  // output, with a message and status 2 and the other outputs written, instead of ending the
  // program unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const sim::UsageError& e) {
    std::fprintf(stderr, "voltmon-sim: %s\nTry 'voltmon-sim --help' for more information.\n", e.what());
    return kExitUsage;
  } catch (const std::runtime_error& e) {
    // An output that could not be written (sim::OutputError), or the firmware image could not
    // be loaded or unloaded.
    std::fprintf(stderr, "voltmon-sim: %s\n", e.what());
    return kExitUsage;
  }
}
