// The recorders of the simulator's pictures, captures and serial bytes.
#include "capture/recorders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "sim/run.h"

namespace sim {

namespace {
void write_png(OutputFile& file, const Rgb& picture) {
  const std::vector<uint8_t> png = encode_png(picture);
  file.write(png.data(), png.size());
}

Look with_contrast(Look look, Run& run) {
  look.contrast = run.simulation().panel().contrast();
  return look;
}

// The null device: every write to it succeeds and nothing can ever read what was written,
// so leaving the writes out changes nothing anyone can see, not even when a run stops.
bool is_null_device(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

}  // namespace

SerialRecorder::SerialRecorder(const std::string& path, const std::string& what)
    : file_(path, what) {
  struct stat st;
  discards_ = stat(path.c_str(), &st) == 0 && is_null_device(st);
}

SerialRecorder::SerialRecorder() : file_(OutputFile::standard_output("standard output")) {
  struct stat st;
  discards_ = fstat(STDOUT_FILENO, &st) == 0 && is_null_device(st);
}

void SerialRecorder::serial(const uint8_t* data, size_t length, uint64_t) {
  // A chunk at a time as it arrives, so that an output that fails stops the run at the very
  // chunk where its buffer could not be written.
  if (!discards_) file_.write(data, length);
}

void SerialRecorder::finished(const RunResult&) { file_.commit(); }

ScreenRecorder::ScreenRecorder(const std::string& path, bool pbm, const Look& look)
    : file_(path, "--screen"), pbm_(pbm), look_(look) {}

void ScreenRecorder::finished(const RunResult&) {
  const PanelImage image = run_->screen();
  if (pbm_) {
    const std::string pbm = encode_pbm(image);
    file_.write(pbm.data(), pbm.size());
  } else {
    write_png(file_, render(image, with_contrast(look_, *run_)));
  }
  file_.commit();
}

CompareRecorder::CompareRecorder(const std::string& reference, const std::string& diff_path, const Look& look)
    : reference_(read_pbm(reference)), diff_(diff_path, "--diff"), look_(look) {}

void CompareRecorder::finished(const RunResult&) {
  const PanelImage image = run_->screen();
  differing_ = differing_pixels(image, reference_);
  if (differing_ > 0) {
    write_png(diff_, render_difference(image, reference_, with_contrast(look_, *run_)));
    diff_.commit();
  } else {
    remove_stale(diff_.path());  // the pictures agree: an old difference picture would mislead
  }
}

GifRecorder::GifRecorder(const std::string& path, const Look& look)
    : file_(path, "--gif"), gif_([this](const uint8_t* data, size_t length) { file_.append(data, length); }, look) {}

void GifRecorder::frame(uint64_t now_ns) {
  gif_.frame(run_->screen(), run_->simulation().panel().contrast(), now_ns);
  file_.stop_if_failed();  // outside giflib, which an exception must not cross
}

void GifRecorder::finished(const RunResult& result) {
  if (!file_.failed()) gif_.finish(result.report.end_ns, run_->screen(), run_->simulation().panel().contrast());
  file_.commit();
}

VcdRecorder::VcdRecorder(const std::string& path, uint64_t from_ns, uint64_t to_ns)
    : file_(path, "--i2c-vcd"), vcd_([this](const char* data, size_t length) { file_.write(data, length); }, from_ns, to_ns) {}

void VcdRecorder::finished(const RunResult& result) {
  if (!file_.failed()) vcd_.finish(result.report.end_ns);
  file_.commit();
}

}  // namespace sim
