// voltmon-log: reads the serial report of a voltmon device (or of the simulator) on a PC and
// writes it as CSV, events, JSON lines, a plot and a live chart, with a summary at the end.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/output_file.h"
#include "capture/plot.h"
#include "log/figures.h"
#include "log/follow.h"
#include "log/ports.h"
#include "log/session.h"
#include "log/source.h"
#include "log/writers.h"
#include "sim/error.h"
#include "sim/realtime.h"
#include "sim/version.h"
#include "tools/log_options.h"
#include "view/view.h"

namespace {

constexpr int kExitNoDevice = 1;
constexpr int kExitFailedWrite = 2;
constexpr double kLiveRedrawSeconds = 0.1;  // at most ten pictures a second
constexpr double kLiveScrollSeconds = 1.0;  // and one a second while nothing arrives

// Standard output as a sink: a failed write (a full disk, a closed pipe) ends the log.
struct StdoutSink {
  bool failed = false;
  int error = 0;
  void operator()(const std::string& text) {
    if (!failed && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail();
  }
  void flush() {
    if (!failed && std::fflush(stdout) != 0) fail();
  }
  void fail() {
    failed = true;
    error = errno;
  }
  std::string message() const { return std::string("standard output: write failed: ") + std::strerror(error); }
};

// What could not be written, each said once however often it showed (a write that failed
// fails its file's commit too).
struct Failures {
  std::vector<std::string> messages;
  void add(const std::string& message) {
    if (std::find(messages.begin(), messages.end(), message) == messages.end()) messages.push_back(message);
  }
  bool any() const { return !messages.empty(); }
};

std::unique_ptr<sim::OutputFile> output(const std::string& path, const char* what) {
  return path.empty() || path == "-" ? nullptr : std::make_unique<sim::OutputFile>(path, what);
}

// A sink into an output file, or standard output. The first write that fails joins `failures`
// (which ends the log) and the file takes nothing more.
logger::Sink sink_to(sim::OutputFile* file, StdoutSink& out, Failures& failures) {
  if (!file) return [&out](const std::string& text) { out(text); };
  auto failed = std::make_shared<bool>(false);
  return [file, failed, &failures](const std::string& text) {
    if (*failed) return;
    try {
      file->write(text.data(), text.size());
    } catch (const std::runtime_error& e) {
      *failed = true;
      failures.add(e.what());
    }
  };
}

// Prints every event on standard error, for --verbose.
class Chatter : public logger::Recorder {
 public:
  void event(const logger::Event& e) override {
    std::fprintf(stderr, "voltmon-log: %.3f s %s %s\n", e.at.seconds, logger::name_of(e.kind), e.detail.c_str());
  }
};

// The status once standard output is flushed: 0, or that of a failed write.
int flushed() { return std::fflush(stdout) == 0 ? 0 : kExitFailedWrite; }

int list_ports() {
  const std::vector<logger::PortInfo> devices = logger::device_ports(logger::system_ports());
  for (const logger::PortInfo& port : devices) std::printf("%s\n", logger::describe(port).c_str());
  if (devices.empty()) {
    std::fprintf(stderr, "voltmon-log: no voltmon device (USB %04x:%04x) found\n", logger::kDeviceVendorId,
                 logger::kDeviceProductId);
    return kExitNoDevice;
  }
  return flushed();
}

int run(int argc, char** argv) {
  const logger::LogOptions o = logger::parse_log_options(argc, argv);
  if (o.help) {
    std::fputs(logger::log_usage().c_str(), stdout);
    return flushed();
  }
  if (o.version) {
    std::printf("%s\n", sim::version_line("voltmon-log").c_str());
    return flushed();
  }
  if (o.list) return list_ports();
  if (o.live && !isatty(STDOUT_FILENO)) throw sim::UsageError("--live: standard output is not a terminal");
  // From here Ctrl-C, SIGTERM and SIGHUP (the terminal closed) only ask the log to end, so every
  // output is completed and the terminal put back; a closed pipe on standard output is a failed
  // write, seen below.
  sim::catch_interrupts();
  std::signal(SIGPIPE, SIG_IGN);

  // The input first: no device, or a port that cannot be opened, ends here.
  logger::FollowSetup setup;
  setup.reconnect = o.reconnect;
  setup.lister = logger::system_ports;
  if (o.input.empty()) {
    setup.device = logger::choose_device(setup.lister);
    setup.found = true;
    setup.path = setup.device.path;
  } else {
    setup.path = o.input;
  }
  // A named port that is not there yet is waited for, unless the log is to end when the port
  // goes away.
  bool missing = false;
  std::unique_ptr<logger::Source> source = logger::open_source(setup.path, o.reconnect ? &missing : nullptr);
  if (missing)
    std::fprintf(stderr, "voltmon-log: waiting for the port %s to appear (Ctrl-C to stop)\n", setup.path.c_str());
  else if (o.verbose)
    std::fprintf(stderr, "voltmon-log: reading %s (%s)\n", source->name().c_str(), source->how().c_str());

  // Every output before the first byte, so a bad path fails at once.
  StdoutSink out;
  auto csv_file = output(o.csv, "--csv");
  auto events_file = o.events_in_csv ? nullptr : output(o.events, "--events");
  auto jsonl_file = output(o.jsonl, "--jsonl");
  if (!o.plot.empty()) sim::OutputFile probe(o.plot, "--plot");  // its folder is writable

  // A recording holds no times: its rows are put on the device's own time base.
  const logger::TimeBase base = source && source->is_recording() ? logger::TimeBase::cycles : logger::TimeBase::arrival;

  // A failed write ends the log; every other output is still completed on its own.
  Failures failures;
  logger::Session session(o.lines, base);
  std::unique_ptr<logger::CsvWriter> csv;
  std::unique_ptr<logger::EventsWriter> events;
  std::unique_ptr<logger::JsonlWriter> jsonl;
  if (!o.csv.empty())
    session.add(
        (csv = std::make_unique<logger::CsvWriter>(sink_to(csv_file.get(), out, failures), o.events_in_csv, base))
            .get());
  if (!o.events.empty() && !o.events_in_csv)
    session.add(
        (events = std::make_unique<logger::EventsWriter>(sink_to(events_file.get(), out, failures), base)).get());
  if (!o.jsonl.empty())
    session.add((jsonl = std::make_unique<logger::JsonlWriter>(sink_to(jsonl_file.get(), out, failures), base)).get());
  logger::PlotCollector plot_data(base);
  if (!o.plot.empty()) session.add(&plot_data);
  logger::LiveRecorder live_data;
  if (o.live) session.add(&live_data);
  Chatter chatter;
  if (o.verbose) session.add(&chatter);

  const double start = logger::steady_seconds();
  const std::string title = "voltmon-log  " + (source ? source->name() : setup.path) + "  from " +
                            logger::iso8601_utc(logger::unix_ms_now());
  setup.start = start;
  if (source) session.opened(source->name(), logger::now_since(start), false);

  // A write whose failure joins `failures` rather than ending the program.
  const auto complete = [&](const std::function<void()>& finish) {
    try {
      finish();
    } catch (const std::runtime_error& e) {
      failures.add(e.what());
    }
  };
  const auto write_plot = [&] {
    std::string picture;
    try {
      picture = sim::render_plot(plot_data.plot(session.figures(), title), o.plot_format);
    } catch (const sim::UsageError& e) {
      throw std::runtime_error("--plot " + o.plot + ": " + e.what());  // no driver for it: the plot alone fails
    }
    sim::OutputFile file(o.plot, "--plot");
    file.write(picture.data(), picture.size());
    file.commit();
  };

  std::unique_ptr<sim::TerminalView> view;
  if (o.live) view = std::make_unique<sim::TerminalView>("--live");
  double drawn_at = -1, plotted_at = 0;
  const auto draw = [&](double now) {
    view->draw(live_data.render(session.figures(), title, now, view->columns(), view->rows()));
    drawn_at = now;
  };

  setup.stop = [&] {
    return sim::interrupted() || out.failed || failures.any() ||
           (o.duration > 0 && logger::steady_seconds() - start >= o.duration);
  };
  setup.tick = [&] {
    const double now = logger::steady_seconds() - start;
    out.flush();
    if (view && ((live_data.changed() && now - drawn_at >= kLiveRedrawSeconds) || now - drawn_at >= kLiveScrollSeconds))
      draw(now);
    if (o.plot_every > 0 && now - plotted_at >= o.plot_every) {
      complete(write_plot);
      plotted_at = now;
    }
  };
  if (o.verbose) setup.note = [](const std::string& text) { std::fprintf(stderr, "voltmon-log: %s\n", text.c_str()); };

  const logger::FollowEnd end = logger::follow(std::move(source), session, setup);
  const logger::Stamp finished = logger::now_since(start);
  session.finish(finished);

  if (view) {
    draw(finished.seconds);
    view->restore();
  }
  out.flush();
  if (out.failed) failures.add(out.message());
  if (csv_file) complete([&] { csv_file->commit(); });
  if (events_file) complete([&] { events_file->commit(); });
  if (jsonl_file) complete([&] { jsonl_file->commit(); });
  if (!o.plot.empty()) complete(write_plot);

  if (!o.quiet) {
    std::string text = logger::summary(session.figures());
    if (end == logger::FollowEnd::port_lost) text = "the port went away\n" + text;
    for (size_t at = 0; at < text.size();) {
      const size_t eol = text.find('\n', at);
      std::fprintf(stderr, "voltmon-log: %s\n", text.substr(at, eol - at).c_str());
      at = eol == std::string::npos ? text.size() : eol + 1;
    }
  }
  for (const std::string& failure : failures.messages) std::fprintf(stderr, "voltmon-log: %s\n", failure.c_str());
  if (failures.any()) return kExitFailedWrite;
  return sim::interrupted_status();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const sim::UsageError& e) {
    std::fprintf(stderr, "voltmon-log: %s\nTry 'voltmon-log --help' for more information.\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "voltmon-log: %s\n", e.what());
    return 1;
  }
}
