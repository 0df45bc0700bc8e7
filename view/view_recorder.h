// The live terminal view as a recorder of a run: the panel redrawn at every frame, with the
// latest serial lines beneath it (redrawn for new lines when no frame came for a while).
#pragma once

#include <memory>

#include "sim/recorder.h"
#include "view/view.h"

namespace sim {

class ViewRecorder : public Recorder {
 public:
  // `paced`: the run follows the wall clock (the status line says so when it does not).
  ViewRecorder(const Look& look, bool paced);
  void started(Run& run) override;
  void serial(const uint8_t* data, size_t length, uint64_t now_ns) override;
  void frame(uint64_t now_ns) override;
  void finished(const RunResult& result) override;

 private:
  void redraw();

  Look look_;
  bool paced_;
  Run* run_ = nullptr;
  std::unique_ptr<TerminalView> view_;
  SerialLines lines_;
  uint64_t frames_ = 0;
  uint64_t drawn_ns_ = 0;
};

}  // namespace sim
