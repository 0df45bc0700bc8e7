// Output files of the simulator: whole or not at all, written as a shell redirection would
// (through links, into devices), never harming the file they replace, and never leaving a
// temporary behind. Every case runs twice: with the unnamed temporaries of a file system that
// has them, and with the named ones of a file system that has not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/output_file.h"
#include "sim/error.h"
#include "tests/file_helpers.h"

namespace {

using test_files::entries;
using test_files::expect_no_temporary;
using test_files::put;
using test_files::read;

// Write and commit errors pass to the caller as exceptions. The output object is gone when this
// returns, so what a caller reads next is the final state, after its destructor.
void write_and_commit(const std::string& path, const std::string& text) {
  sim::OutputFile file(path, "--serial");
  file.write(text.data(), text.size());
  file.commit();
}

// Follows links, unlike is_link(). If the call fails, the test is marked failed but goes on with
// an all-zero result.
struct stat stat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// lstat() looks at the link itself, where stat() would describe the file behind it. A name that is
// not there counts as no link.
bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// In a child process: an output that passes the file size limit stops at once and says so.
void write_past_the_size_limit(const std::string& path) {
  // Two blocks of 4096 bytes fit and the third passes the limit. The kernel then raises SIGXFSZ,
  // which by default ends the process; this function does not block it, so reaching the exit below
  // needs it handled or ignored elsewhere.
  const rlimit small = {8192, 8192};
  setrlimit(RLIMIT_FSIZE, &small);
  sim::OutputFile file(path, "--i2c-vcd");
  const std::string block(4096, 'x');
  bool stopped = false;
  // The loop offers up to 256 KiB, 32 times the limit, so an output that gathers bytes in a
  // smaller buffer still has to write them out, and fail, inside the loop.
  for (int i = 0; i < 64 && !stopped; ++i) {
    try {
      file.write(block.data(), block.size());
    } catch (const sim::WriteFailed&) {
      stopped = true;
    }
  }
  bool reported = false;
  try {
    file.commit();
  } catch (const sim::OutputError& e) {
    reported = std::string(e.what()).find("File too large") != std::string::npos;
  }
  // _Exit() runs no destructors, so the output object does not clean up here. The parent still
  // expects no temporary in the folder: a named one has to be gone once the commit has failed.
  std::_Exit(stopped && reported ? 0 : 1);
}

// In a child process: a hard-linked file written in place meets the file size limit at its
// commit (as a full disk would stop it). Exits 0 if the commit reported it.
void commit_in_place_past_the_size_limit(const std::string& path, bool reserve) {
  // This is a static setting, but it changes in the child alone; the parent's value stays.
  sim::OutputFile::reserve_space_in_place(reserve);
  sim::OutputFile file(path, "--csv");
  // A row is 30 bytes, so the loop stops at 3414 rows, 102420 bytes. The resize cuts the last 20
  // and leaves 25 blocks of 4096.
  const std::string row = "1.544,537,500,495.05,1.6523,1\n";
  std::string text;
  while (text.size() < 102400) text += row;
  // Whole blocks of the copy kept aside, so that all of it is there before the limit is set.
  text.resize(102400, '\n');
  file.write(text.data(), text.size());
  // Set between write and commit, so that the copy into the linked file is what meets the limit.
  // It lies below the 102400 new bytes but far above the test's 4690 old ones, which can therefore
  // still be put back.
  const rlimit small = {61440, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &small);
  try {
    file.commit();
  } catch (const sim::OutputError& e) {
    std::_Exit(std::string(e.what()).find("File too large") != std::string::npos ? 0 : 1);
  }
  std::_Exit(1);
}

// Gives a test its own folder and picks the kind of temporary from the parameter: true for
// unnamed, false for named. The choice is a static setting that outlives the test, so TearDown()
// sets it back to unnamed.
class OutputFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/voltmon-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    sim::OutputFile::use_unnamed_temporaries(GetParam());
  }
  void TearDown() override {
    sim::OutputFile::use_unnamed_temporaries(true);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string dir;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFiles, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

TEST_P(OutputFiles, AppearOnlyOnCommitAndReplaceTheOldContentWhole) {
  const std::string path = dir + "/serial.txt";
  {
    put(path, "old content");
    sim::OutputFile file(path, "--serial");
    file.write("new", 3);
    EXPECT_EQ(read(path), "old content") << "nothing changes before the commit";
    file.commit();
  }
  EXPECT_EQ(read(path), "new");
  {
    // Never committed: the end of the block destroys it, and the destructor has to discard what
    // was written.
    sim::OutputFile dropped(dir + "/never.txt", "--serial");
    dropped.write("x", 1);
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"serial.txt"})
      << "a dropped file leaves neither itself nor its temporary behind";
}

TEST_P(OutputFiles, ALinkIsWrittenThroughAndStaysALink) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> link text
    std::string written;                                     // the path given
    std::string target;                                      // the file that gets the content
    bool target_exists;
  } cases[] = {
      {"beside its file", {{"a.lnk", "a.txt"}}, "a.lnk", "a.txt", true},
      {"into a folder, relative", {{"b.lnk", "sub/b.txt"}}, "b.lnk", "sub/b.txt", true},
      {"from a folder, relative to it", {{"sub/c.lnk", "../c.txt"}}, "sub/c.lnk", "c.txt", true},
      {"absolute", {{"d.lnk", dir + "/sub/d.txt"}}, "d.lnk", "sub/d.txt", true},
      {"a chain of two", {{"e1.lnk", "e2.lnk"}, {"e2.lnk", "sub/e.txt"}}, "e1.lnk", "sub/e.txt", true},
      {"to a file not there yet", {{"f.lnk", "sub/f.txt"}}, "f.lnk", "sub/f.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target_exists) put(dir + "/" + c.target, "old");
    // A relative link text counts from the folder that holds the link, not from the working
    // directory: sub/c.lnk with ../c.txt leads to c.txt in the test folder.
    for (const auto& [name, text] : c.links) ASSERT_EQ(symlink(text.c_str(), (dir + "/" + name).c_str()), 0);
    write_and_commit(dir + "/" + c.written, "new");
    EXPECT_EQ(read(dir + "/" + c.target), "new");
    // Renaming a finished temporary onto the link's own name would put a regular file in its
    // place. In the chain both links are checked.
    for (const auto& link : c.links) EXPECT_TRUE(is_link(dir + "/" + link.first)) << link.first;
  }
  expect_no_temporary(dir);
  expect_no_temporary(dir + "/sub");
}

TEST_P(OutputFiles, AReplacedFileKeepsItsModeAndAHardLinkedOneIsWrittenInPlace) {
  // The last mode is 0644. All four let the owner write, which put() needs when the next round
  // reuses the file.
  for (const mode_t mode : {0600, 0640, 0755, 0444 | 0200}) {
    SCOPED_TRACE(mode);
    const std::string path = dir + "/mode.txt";
    put(path, "old");
    // chmod() sets the mode exactly, whatever the umask took away when the file was created.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    write_and_commit(path, "new");
    EXPECT_EQ(read(path), "new");
    // st_mode also holds the file type; the mask keeps the permission bits with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode);
  }
  const std::string first = dir + "/first.txt", second = dir + "/second.txt";
  // The old text has to be the longer one: an in-place write that forgot to truncate would leave
  // "new content, longer than the new".
  put(first, "old content, longer than the new");
  ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
  // A replacement by rename would give the second name a new inode and leave the first with the
  // old content and a link count of 1. The checks below tell the two ways apart.
  const ino_t inode = stat_of(first).st_ino;
  write_and_commit(second, "new");
  EXPECT_EQ(read(first), "new") << "both names are one file and show the new content";
  EXPECT_EQ(stat_of(second).st_ino, inode);
  EXPECT_EQ(stat_of(second).st_nlink, 2u);
}

TEST_P(OutputFiles, AFileWrittenInPlaceThatCannotTakeTheNewContentKeepsItsOldContentWhole) {
  // Reserving the room first, and (where a file system cannot reserve) putting the old
  // content back: either way both names still show the old file, not the new one cut short.
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "room reserved first" : "old content put back");
    const std::string first = dir + "/h1.csv", second = dir + "/h2.csv";
    std::string old;
    // 400 rows make 4690 bytes: 9 fixed bytes in each, and 1090 digits in all.
    for (int i = 0; i < 400; ++i) old += "old row " + std::to_string(i) + "\n";
    put(first, old);
    // In the second round the name is left from the first, and link() fails on an existing name.
    // In the first round there is nothing to remove, and the result is ignored.
    std::remove(second.c_str());
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    // A file size limit belongs to a process, so the commit that meets it runs in a child. That
    // function ends in _Exit() on its normal paths, which keeps the child from going on with the
    // parent's checks.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) commit_in_place_past_the_size_limit(first, reserve);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit reports the failure";
    for (const std::string& name : {first, second}) {
      const std::string now = read(name);
      EXPECT_TRUE(now == old) << name << " holds " << now.size() << " bytes, not the old " << old.size();
    }
    EXPECT_EQ(stat_of(first).st_nlink, 2u);
  }
  expect_no_temporary(dir);
}

TEST_P(OutputFiles, LongButLegalNamesWork) {
  // 255 bytes is the longest name common Linux file systems take, so a temporary named by adding a
  // suffix to the target's name would be too long.
  for (const size_t length : {200, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string path = dir + "/" + std::string(length - 4, 'n') + ".txt";
    write_and_commit(path, "first");
    // The first call creates the file and the second replaces it, so both ways are tried at each
    // length.
    write_and_commit(path, "second");
    EXPECT_EQ(read(path), "second");
  }
  EXPECT_EQ(entries(dir).size(), 3u);
}

TEST_P(OutputFiles, AFifoOrDeviceIsWrittenInPlaceAndStaysWhatItWas) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string line = "原始ADC值: 537\r\n";
  std::string got;
  // Opening a FIFO for writing normally waits for a reader, and the reader waits for a writer, so
  // the two need separate threads. The read ends when the writing side closes; after join() the
  // result can be used.
  std::thread reader([&] { got = read(fifo); });
  write_and_commit(fifo, line);
  reader.join();
  EXPECT_EQ(got, line);
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

  const std::string null_link = dir + "/null";
  ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);
  // With enough rights, a rename onto /dev/null would succeed and leave an ordinary file there, so
  // the device type is checked after each write.
  for (const std::string& path : {std::string("/dev/null"), null_link}) {
    write_and_commit(path, "dropped");
    EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode)) << "/dev/null must stay the null device";
  }
  EXPECT_TRUE(is_link(null_link));
}

TEST_P(OutputFiles, UnusableTargetsAreRefusedUpFront) {
  const std::string loop = dir + "/loop";
  // The link names itself, so following it never reaches a file.
  ASSERT_EQ(symlink("loop", loop.c_str()), 0);
  for (const std::string& path : {dir, dir + "/", dir + "/missing/dir/x.pbm", std::string(), loop, dir + "/x.pbm/"}) {
    SCOPED_TRACE(path);
    // The constructor itself must throw, before anything is written, so a run can stop on a bad
    // path at its start.
    EXPECT_THROW(sim::OutputFile(path, "--screen"), sim::UsageError);
  }
}

TEST_P(OutputFiles, TheFirstWriteErrorThrowsOnceAndCommitReportsIt) {
  // /dev/full opens normally but fails writes with "No space left on device", which gives a full
  // disk without filling one.
  sim::OutputFile full("/dev/full", "--i2c-vcd");
  const std::string block(4096, 'x');
  int thrown = 0;
  for (int i = 0; i < 64; ++i) {
    try {
      full.write(block.data(), block.size());
    } catch (const sim::WriteFailed&) {
      ++thrown;
    }
  }
  EXPECT_EQ(thrown, 1) << "the first failure ends the run; later writes are dropped";
  EXPECT_TRUE(full.failed());
  try {
    full.commit();
    ADD_FAILURE() << "commit succeeded";
  } catch (const sim::OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("--i2c-vcd /dev/full: write failed: No space left on device"),
              std::string::npos)
        << e.what();
  }
}

TEST_P(OutputFiles, AFailedOutputLeavesTheOldFileAsItWas) {
  // The file size limit stands for a full disk; it holds in the child only.
  const std::string path = dir + "/capture.vcd";
  put(path, "the capture of an earlier run");
  // Exit code 0 means the child saw both the stopped write and the commit's report.
  EXPECT_EXIT(write_past_the_size_limit(path), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read(path), "the capture of an earlier run");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"capture.vcd"});
}

TEST_P(OutputFiles, ASignalThatEndsTheProgramLeavesNoTemporary) {
  const bool named = !GetParam();
  for (const int number : {SIGHUP, SIGTERM, SIGINT, SIGPIPE, SIGQUIT}) {
    SCOPED_TRACE(strsignal(number));
    put(dir + "/screen.png", "old picture");
    // The child must die of the signal itself: exiting with a code such as 128 + number does not
    // count, so a handler that cleans up has to let the signal take its default effect afterwards.
    // Code 3 means the named temporaries were not there to begin with, code 4 that the signal did
    // not end the process. The three expected entries are screen.png and one temporary for each
    // output.
    EXPECT_EXIT(
        {
          sim::OutputFile screen(dir + "/screen.png", "--screen");
          sim::OutputFile gif(dir + "/run.gif", "--gif");
          screen.write("new", 3);
          // With named temporaries there must be one for each output now.
          if (named && entries(dir).size() != 3) std::_Exit(3);
          raise(number);
          std::_Exit(4);
        },
        ::testing::KilledBySignal(number), "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"screen.png"});
    EXPECT_EQ(read(dir + "/screen.png"), "old picture");
  }
}

// A class of its own gives these tests their own instantiation, with one value: they create no
// OutputFile, so the kind of temporary makes no difference.
class OutputPaths : public OutputFiles {};
INSTANTIATE_TEST_SUITE_P(Temporaries, OutputPaths, ::testing::Values(true));

TEST_P(OutputPaths, OutputsMayNotShareAFileWithEachOtherOrWithAnInput) {
  put(dir + "/counts.txt", "512\n");
  ASSERT_EQ(symlink("counts.txt", (dir + "/counts.lnk").c_str()), 0);
  // The folder must exist for sub/.././x.png to lead back to x.png.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::string d = dir;
  const struct {
    const char* name;
    // The third member is given as false for inputs and left out for outputs. Two inputs may share
    // a file; a pair with an output in it may not, except on the null device.
    std::vector<sim::RunPath> paths;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"two pictures on one name", {{"--screen", d + "/x.png"}, {"--gif", d + "/x.png"}}, "same file"},
      {"one name written two ways", {{"--screen", d + "/x.png"}, {"--gif", d + "/sub/.././x.png"}}, "same file"},
      {"serial onto the counts input", {{"--input counts:", d + "/counts.txt", false}, {"--serial", d + "/counts.txt"}},
       "is the input --input counts:" },
      {"serial onto a link to the input", {{"--input counts:", d + "/counts.txt", false}, {"--serial", d + "/counts.lnk"}},
       "is the input"},
      {"difference picture onto the reference", {{"--compare", d + "/counts.txt", false}, {"--diff", d + "/counts.txt"}},
       "is the input --compare"},
      {"different files", {{"--screen", d + "/x.png"}, {"--gif", d + "/x.gif"}, {"--serial", d + "/sub/x.png"}}, ""},
      {"an input read twice", {{"--input counts:", d + "/counts.txt", false}, {"--compare", d + "/counts.lnk", false}}, ""},
      {"the null device takes any number", {{"--serial", "/dev/null"}, {"--i2c-vcd", "/dev/null"}}, ""},
      {"unused outputs", {{"--screen", ""}, {"--gif", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty refusal marks a case to accept; otherwise the text has to appear somewhere in the
    // error message.
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(sim::check_distinct_files(c.paths));
      continue;
    }
    try {
      sim::check_distinct_files(c.paths);
      ADD_FAILURE() << "accepted";
    } catch (const sim::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST_P(OutputPaths, AStaleResultIsRemovedOnlyIfItIsARegularFile) {
  put(dir + "/old.diff.png", "stale");
  ASSERT_EQ(mkdir((dir + "/folder.png").c_str(), 0755), 0);
  ASSERT_EQ(symlink("old.diff.png", (dir + "/link.png").c_str()), 0);
  sim::remove_stale(dir + "/folder.png");
  // A missing file is no error: an exception here would fail the test.
  sim::remove_stale(dir + "/missing.png");
  sim::remove_stale(dir + "/link.png");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"folder.png", "link.png"}))
      << "the file the link names is removed, the link and the folder stay";
}

}  // namespace
