// An output file that behaves as a shell redirection would and never harms a file:
// - a symbolic link is followed: the file it names is written, the link stays a link;
// - a device, FIFO or terminal is written in place and stays what it is, and so is the file
//   standard output or error goes to (through their descriptor, as 1>&2 would);
// - a regular file is replaced whole on commit, keeping its mode and, where the user may keep
//   them, its owner and group; until then it keeps its old content. The new content grows in
//   an unnamed temporary file beside it (nothing is left behind whatever ends the process) or,
//   where the file system has none, in ".NAME.XXXXXX", which a terminating signal removes;
// - a file with several hard links, one whose owner cannot be kept, or one in a folder the
//   user may not write is written in place on commit, from a copy kept aside meanwhile: the
//   room for the new content is reserved first (or, where the file system cannot reserve it,
//   the old content is kept and put back), so a full disk leaves the old content whole;
// - a file the user may not write, a directory or a missing folder is refused at once.
// The first write that fails throws WriteFailed, which ends a run where it stands; commit()
// then reports the failure and leaves the old file as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/clock.h"

namespace sim {

// Thrown by OutputFile::write: ends the run (the runner treats it as a stop); what() says
// which output failed and why, for whoever catches it outside a run.
struct WriteFailed : board::Stop, std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Checks the target and prepares the temporary; throws UsageError naming `what` and the path.
  OutputFile(const std::string& path, const std::string& what);
  // Standard output as an output: written directly, flushed on commit, never closed.
  static OutputFile standard_output(const std::string& what);
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // Appends; the first failure throws WriteFailed, later writes are dropped.
  void write(const void* data, size_t length);
  // The same without throwing, for writers called back from C libraries (giflib), which an
  // exception must not cross: stop_if_failed() afterwards, outside the library, ends the run.
  void append(const void* data, size_t length) noexcept;
  void stop_if_failed();
  bool failed() const { return !error_.empty(); }
  // Puts the content in place; throws OutputError naming what failed, the old file unharmed
  // (written in place too).
  void commit();

  // Named temporaries only, as on a file system without unnamed ones (for tests).
  static void use_unnamed_temporaries(bool use);
  // Writing in place without reserving the room first, as on a file system that cannot (for
  // tests): the old content is kept aside and put back instead.
  static void reserve_space_in_place(bool reserve);

 private:
  enum class Mode { direct, replace, in_place };
  OutputFile() = default;
  void fail(const char* doing, int error);
  // Into a device, FIFO or standard output, or through a descriptor `shared` with another writer.
  void open_direct(const std::string& path, bool standard_output, int shared = -1);
  bool open_replacement(const struct stat& old, bool exists);
  void open_in_place(const std::string& path);
  // Unlinks the named temporary, if any, and takes it off the files a signal removes.
  void remove_temporary();
  void discard();

  std::string path_;    // as given, for messages
  std::string target_;  // the file written: links followed
  std::string what_;
  Mode mode_ = Mode::direct;
  std::FILE* file_ = nullptr;  // where write() goes
  int target_fd_ = -1;         // in place: the file itself, written on commit
  std::string temp_;           // a named temporary, if any
  int temp_slot_ = -1;
  bool unnamed_ = false;       // file_ is an unnamed temporary in the target's folder
  std::string error_;
  bool stopped_ = false;  // WriteFailed has been thrown
};

// A text written whole to standard output (--help); throws OutputError if it cannot be.
void print_to_standard_output(const std::string& text);

// Outputs and inputs of a run by flag. path "-" is standard output (standard input for an
// input).
struct RunPath {
  std::string flag;  // "--screen", "--input counts:", "standard output"; empty: the path alone
  std::string path;  // empty: not used
  bool output = true;
};

// Refuses (UsageError) two outputs onto one file and an output onto an input, comparing the
// files the paths lead to: "a", "./a", "dir/../a" and a link to a are one file. Devices such as
// /dev/null may take any number of outputs.
void check_distinct_files(const std::vector<RunPath>& paths);
// Whether two paths lead to one file by that same comparison (never for devices).
bool same_file(const RunPath& a, const RunPath& b);

// Follows symbolic links from `path` to the name that is finally opened (which may not exist).
// Throws UsageError on a loop.
std::string follow_links(const std::string& path, const std::string& what);

// Removes the file a path leads to if it is a regular file (a stale result of an earlier run).
void remove_stale(const std::string& path);

}  // namespace sim
