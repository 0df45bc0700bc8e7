// The terminal view, fed by the run.
#include "view/view_recorder.h"

#include <cstdio>

#include "sim/run.h"

namespace sim {

namespace {
constexpr size_t kViewSerialLines = 8;
constexpr uint64_t kViewQuietNs = 250 * board::kNsPerMs;  // redraw for serial lines after this
}  // namespace

ViewRecorder::ViewRecorder(const Look& look, bool paced) : look_(look), paced_(paced), lines_(kViewSerialLines) {}

void ViewRecorder::started(Run& run) {
  run_ = &run;
  view_ = std::make_unique<TerminalView>();
  redraw();
}

void ViewRecorder::redraw() {
  ViewText text;
  const PanelImage image = run_->screen();
  text.image = &image;
  text.look = look_;
  text.look.contrast = run_->simulation().panel().contrast();
  char status[96];
  std::snprintf(status, sizeof(status), " voltmon  %.3f s  frame %llu%s", static_cast<double>(run_->now_ns()) / 1e9,
                static_cast<unsigned long long>(frames_), paced_ ? "" : "  (not in real time)");
  text.status = status;
  // With a pseudo-terminal: the stable name of the port, and whether the device is on the bus.
  const std::string link = run_->simulation().pty_link();
  if (!link.empty()) text.status += "  port " + link + (run_->simulation().pty_path().empty() ? " (gone)" : "");
  text.serial = lines_.latest();
  text.columns = view_->columns();
  text.rows = view_->rows();
  text.depth = view_->colour();
  view_->draw(render_view(text));
  drawn_ns_ = run_->now_ns();
}

void ViewRecorder::serial(const uint8_t* data, size_t length, uint64_t now_ns) {
  const uint64_t before = lines_.completed();
  lines_.feed(data, length);
  if (lines_.completed() != before && now_ns - drawn_ns_ >= kViewQuietNs) redraw();
}

void ViewRecorder::frame(uint64_t) {
  ++frames_;
  redraw();
}

void ViewRecorder::finished(const RunResult&) {
  redraw();
  view_->restore();
}

}  // namespace sim
