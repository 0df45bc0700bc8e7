// Whole-or-nothing output files.
#include "capture/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

#include "sim/error.h"

namespace sim {

OutputFile::OutputFile(const std::string& path, const std::string& what) : path_(path), what_(what) {
  if (path.empty()) throw UsageError(what + ": no file named");
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw UsageError(what + " " + path + ": is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) throw UsageError(what + " " + path + ": cannot write: " + std::strerror(errno));
    direct_ = true;
    return;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  int fd = mkstemp(&pattern[0]);
  if (fd < 0) throw UsageError(what + " " + path + ": cannot write: " + std::strerror(errno));
  // Keep the usual permissions of a new file rather than mkstemp's private ones.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  temp_ = pattern;
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    unlink(temp_.c_str());
    throw UsageError(what + " " + path + ": cannot write: " + std::strerror(errno));
  }
}

OutputFile::~OutputFile() {
  if (file_) {
    std::fclose(file_);
    if (!direct_) unlink(temp_.c_str());
  }
}

void OutputFile::write(const void* data, size_t length) {
  if (length && std::fwrite(data, 1, length, file_) != length) failed_ = true;
}

void OutputFile::commit() {
  const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_) && !failed_;
  const int saved = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    if (!direct_) unlink(temp_.c_str());
    throw UsageError(what_ + " " + path_ + ": write failed: " + std::strerror(saved ? saved : errno));
  }
  if (direct_) return;
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    unlink(temp_.c_str());
    throw UsageError(what_ + " " + path_ + ": cannot write: " + std::strerror(e));
  }
}

}  // namespace sim
