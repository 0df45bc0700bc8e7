// An output file that appears whole or not at all: written to a temporary file beside the
// target and renamed over it on commit. Dropped without commit, the temporary goes away.
// A target that exists and is not a regular file (/dev/null, a terminal, a FIFO) is written
// directly: renaming over it would replace the device with a plain file.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

class OutputFile {
 public:
  // Creates the temporary; throws UsageError if the directory is not writable.
  OutputFile(const std::string& path, const std::string& what);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() { return file_; }
  const std::string& path() const { return path_; }
  void write(const void* data, size_t length);
  // Flushes, closes and renames into place; throws UsageError on failure.
  void commit();

 private:
  std::string path_;
  std::string what_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  bool direct_ = false;  // writing straight into a device or FIFO, no temporary
  bool failed_ = false;
};

}  // namespace sim
