// voltmon-sim's files as a user meets them from a shell, a script or CI, often as root: outputs
// that behave as a redirection would and never harm a file, standard output whose failures are
// noticed, signals that leave nothing behind, and bad inputs that end in a short, clear message.
// The permission cases run as the unprivileged user nobody (through setpriv), since root may
// write anything.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/subprocess.h"
#include "tests/fifo_reader.h"
#include "tests/file_helpers.h"
#include "sim_process.h"

namespace {

using test_files::entries;
using test_files::expect_no_temporary;
using test_files::put;
using test_files::read;

// The setpriv arguments below spell the same numbers as text. If one changes, so must the others,
// or the files prepared with chown belong to a different user than the one the simulator runs as.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// lstat does not follow links, so a link counts as existing even if its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Single-quoted for bash.
std::string sh_word(const std::string& word) {
  // Nothing is special between single quotes in bash except the quote itself. Each one closes the
  // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `script` run by bash with $SIM standing for voltmon-sim.
sim::ProcessResult shell(const std::string& script) {
  // The assignment is a line of its own ahead of the script, so scripts can use "$SIM" anywhere,
  // redirections and pipes included. The status is that of bash, normally that of the script's
  // last command.
  return sim::run_process({"bash", "-c", "SIM=" + sh_word(VOLTMON_SIM_PATH) + "\n" + script});
}

// The virtual seconds a summary reports, or -1.
double virtual_seconds(const std::string& err) {
  const size_t at = err.find(" cycles in ");
  // 11 is the length of " cycles in ", and atof stops at the first character that is not part of a
  // number: "2 cycles in 3.000 s" gives 3.0. The -1 for a missing summary fails the callers'
  // checks for more than 0.
  return at == std::string::npos ? -1.0 : std::atof(err.c_str() + at + 11);
}

// Gives each test an empty folder of its own, so a test can list the folder and know that whatever
// is in it came from its own steps.
class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voltmon-files-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // mkdtemp creates the folder with mode 0700. Without this, the user nobody could not reach
    // anything inside it and the permission cases would fail for the wrong reason.
    chmod(dir.c_str(), 0755);
  }
  // Removes only what is inside the folder: names built as dir + ".out" lie beside it and need
  // their own removal. If mkdtemp failed, dir is empty and the command becomes rm -rf '', which
  // deletes nothing.
  void TearDown() override { std::system(("rm -rf " + sh_word(dir)).c_str()); }
  std::string at(const std::string& name) const { return dir + "/" + name; }

  // Why the permission cases cannot run here, or "".
  static std::string cannot_drop_privileges() {
    // Only root may change the owner of files and switch to another user, and the permission cases
    // need both.
    if (geteuid() != 0) return "not root: the permission cases need to become the user nobody";
    const sim::ProcessResult r =
        sim::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VOLTMON_SIM_PATH, "--version"});
    // A trial run of --version finds the other obstacles: setpriv is not installed, the container
    // forbids the change of user, or nobody cannot reach the simulator's binary.
    if (r.status != 0) return "setpriv cannot run voltmon-sim as nobody here: " + r.err;
    return "";
  }
  static sim::ProcessResult as_nobody(std::vector<std::string> args) {
    // --clear-groups drops root's supplementary groups, which could otherwise still grant access
    // through the group bits of a file.
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VOLTMON_SIM_PATH});
    return sim::run_process(args);
  }

  // Has no trailing slash, so at("x") is a file inside the folder while dir + ".x" is one beside
  // it.
  std::string dir;
};

// ---------------------------------------------------------------------------------------------
// Outputs behave as a shell redirection would.

TEST_F(FileSafety, OutputsGoThroughLinksAndDevicesStayDevices) {
  put(at("serial.txt"), "old");
  // The link target is relative and so resolves from the link's own folder, not from the working
  // directory.
  ASSERT_EQ(symlink("serial.txt", at("serial.lnk").c_str()), 0);
  const sim::ProcessResult through = sim_run({"--cycles", "2", "--quiet", "--serial", at("serial.lnk")});
  EXPECT_EQ(through.status, 0) << through.err;
  // Being found at position 0 means that the file starts with the calibration line: the earlier
  // "old" was replaced, not added to.
  EXPECT_EQ(read(at("serial.txt")).rfind("零点校准值", 0), 0u);
  struct stat st;
  ASSERT_EQ(lstat(at("serial.lnk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";

  // /dev/stdout is a link to /proc/self/fd/1: the serial bytes land in the redirection's file
  // and /dev/stdout stays what it is.
  const sim::ProcessResult r = shell("\"$SIM\" --cycles 2 --quiet --serial /dev/stdout > " + sh_word(at("out.txt")));
  EXPECT_EQ(r.status, 0) << r.err;
  // Two separate runs of two cycles must give identical bytes, so this also relies on the
  // simulation being repeatable.
  EXPECT_EQ(read(at("out.txt")), read(at("serial.txt")));
  ASSERT_EQ(lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "/dev/stdout was replaced";
  // Into the file standard error goes to: both the serial bytes and the summary are there.
  const sim::ProcessResult e = shell("\"$SIM\" --cycles 2 --serial /dev/stderr 2> " + sh_word(at("err.txt")));
  EXPECT_EQ(e.status, 0);
  // The simulator writes this file through two routes, --serial and its own messages. Finding the
  // serial text at the start and the summary after it shows that neither overwrote the other.
  const std::string both = read(at("err.txt"));
  EXPECT_EQ(both.rfind("零点校准值", 0), 0u) << both;
  EXPECT_NE(both.find("voltmon-sim: 2 cycles in"), std::string::npos) << both;
  // Writing a temporary and renaming it over the target would, for root, turn a device node into
  // an ordinary file. The devices must be written directly.
  for (const char* device : {"/dev/null", "/dev/stderr"}) {
    const sim::ProcessResult d = sim_run({"--cycles", "2", "--quiet", "--serial", device});
    EXPECT_EQ(d.status, 0) << device << ": " << d.err;
  }
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileSafety, FilePermissionsAreHonouredForAnUnprivilegedUser) {
  const std::string why = cannot_drop_privileges();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string own = at("own"), others = at("others"), sticky = at("sticky");
  // uid_t{0} rather than a plain 0 keeps the three tuples of one type, which the braced list of a
  // range-for needs.
  for (const auto& [folder, mode, owner] :
       {std::tuple{own, 0755, kNobody}, std::tuple{others, 0755, uid_t{0}}, std::tuple{sticky, 01777, uid_t{0}}}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, so it is set again here. That is also how
    // the sticky bit of 01777 gets in.
    ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    ASSERT_EQ(chown(folder.c_str(), owner, owner == kNobody ? kNogroup : 0), 0);
  }
  const struct {
    const char* name;
    std::string path;
    uid_t owner;
    // 0 means that the file does not exist before the run.
    mode_t mode;
    bool written;        // else refused with status 2 before the run
    const char* message;  // on refusal
  } cases[] = {
      {"a read-only file of the user", own + "/read-only.txt", kNobody, 0444, false, "Permission denied"},
      {"a file of another user in the user's folder", own + "/root.txt", 0, 0644, false, "Permission denied"},
      {"a private file of the user keeps its mode", own + "/private.txt", kNobody, 0600, true, ""},
      {"a writable file in a folder the user may not write", others + "/shared.txt", 0, 0666, true, ""},
      {"a writable file of another user in a sticky folder", sticky + "/shared.txt", 0, 0666, true, ""},
      {"a new file in a folder the user may not write", others + "/new.txt", 0, 0, false, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode) {
      put(c.path, "old");
      ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner == kNobody ? kNogroup : 0), 0);
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    }
    // Zeroed because stat fails for the file that is yet to be created.
    struct stat before = {};
    stat(c.path.c_str(), &before);
    const sim::ProcessResult r = as_nobody({"--cycles", "2", "--serial", c.path});
    struct stat after = {};
    const bool there = stat(c.path.c_str(), &after) == 0;
    if (c.written) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read(c.path).rfind("零点校准值", 0), 0u);
      // The mask drops the file type bits from st_mode and leaves the permissions with the setuid,
      // setgid and sticky bits.
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, c.owner);
      // Only files of another user must keep their inode. A replacement made by nobody would
      // belong to nobody, and a sticky folder does not let nobody rename over another user's file.
      // For the user's own file, either way of writing is accepted.
      if (c.owner != kNobody) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
      }
    } else {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("--serial " + c.path + ": cannot write: " + c.message), std::string::npos) << r.err;
      // The summary is printed after a run, so its absence shows that the output was checked
      // before any cycle was simulated.
      EXPECT_EQ(r.err.find("cycles in"), std::string::npos) << "refused before the run";
      if (c.mode) {
        // A refusal must not empty the file first, as opening it with truncation would.
        EXPECT_EQ(read(c.path), "old");
        EXPECT_EQ(after.st_uid, c.owner);
      } else {
        EXPECT_FALSE(there);
      }
    }
  }
  // Checked after the refused cases as well as the successful ones, since either may have begun a
  // temporary.
  for (const std::string& folder : {own, others, sticky}) expect_no_temporary(folder);

  // Inputs the user may not read.
  put(at("secret.pbm"), "P4\n128 64\n");
  put(at("secret.txt"), "512\n");
  // The test runs as root here, so the files belong to root and mode 0600 shuts nobody out. The
  // picture has a header and no pixels, but the message must be about the permission, which is met
  // first.
  for (const std::string& name : {at("secret.pbm"), at("secret.txt")}) chmod(name.c_str(), 0600);
  for (const auto& args : {std::vector<std::string>{"--compare", at("secret.pbm")},
                           std::vector<std::string>{"--input", "counts:" + at("secret.txt")}}) {
    const sim::ProcessResult r = as_nobody(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("cannot read: Permission denied"), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// Standard output.

TEST_F(FileSafety, AStandardOutputThatCannotBeWrittenFailsTheRunAtOnce) {
  // /dev/full fails each write with "No space left on device", and >&- starts the simulator with
  // descriptor 1 closed. An ignored SIGPIPE is inherited by child processes, so after head has
  // taken its 100 bytes the simulator sees a write error instead of being killed. PIPESTATUS[0]
  // then passes on its status in place of head's.
  const struct {
    const char* name;
    std::string script;
    const char* message;
    // False where the refusal comes before any cycle, or where only the help or the version is
    // printed. There is no virtual time to check in those cases.
    bool runs;  // the run starts (and must stop early)
  } cases[] = {
      {"a full disk", "\"$SIM\" --seconds 10000 > /dev/full", "standard output: write failed: No space left on device",
       true},
      {"closed", "\"$SIM\" --seconds 10000 >&-", "standard output: cannot write: Bad file descriptor", false},
      {"a broken pipe, SIGPIPE ignored",
       "trap '' PIPE\n\"$SIM\" --seconds 10000 | head -c 100 > /dev/null\nexit ${PIPESTATUS[0]}",
       "standard output: write failed: Broken pipe", true},
      {"--help on a full disk", "\"$SIM\" --help > /dev/full", "standard output: write failed", false},
      {"--version closed", "\"$SIM\" --version >&-", "standard output: cannot write", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::ProcessResult r = shell(c.script);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.runs) {
      const double seconds = virtual_seconds(r.err);
      EXPECT_GT(seconds, 0) << r.err;
      // 100 of the 10000 virtual seconds leave room for buffered output before the failure is
      // noticed.
      EXPECT_LT(seconds, 100) << "the run went on into an output that could not be written";
    }
  }
}

TEST_F(FileSafety, WithStandardOutputClosedNoOutputFileTakesItsPlace) {
  const sim::ProcessResult r = shell("\"$SIM\" --cycles 3 --quiet --serial " + sh_word(at("serial.txt")) +
                                     " --screen " + sh_word(at("screen.png")) + " --gif " + sh_word(at("run.gif")) +
                                     " >&-");
  // open returns the lowest free descriptor, so with standard output closed the first file opened
  // could become descriptor 1 and receive whatever is meant for standard output. Nothing needs
  // standard output here, since the serial stream has its own file, so the run succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read(at("screen.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(read(at("run.gif")).substr(0, 6), "GIF89a");
  EXPECT_EQ(read(at("serial.txt")).rfind("零点校准值", 0), 0u);
  // Three cycles give four line ends: the calibration line and then one report line for each
  // cycle. A larger number would mean that other text got into the file.
  EXPECT_EQ(count(read(at("serial.txt")), "\r\n"), 4u);
}

// ---------------------------------------------------------------------------------------------
// Two uses of one file.

TEST_F(FileSafety, AnOutputOnAnotherOutputOrOnAnInputIsRefusedBeforeTheRun) {
  put(at("counts.txt"), "512\n");
  // 10 bytes of header and 128 * 64 / 8 = 1024 bytes of pixels, the 1034 bytes checked after each
  // case.
  put(at("ref.pbm"), "P4\n128 64\n" + std::string(1024, '\0'));
  ASSERT_EQ(symlink("counts.txt", at("counts.lnk").c_str()), 0);
  const std::string d = sh_word(dir);
  // The pairs often name one file in two ways: ./x.png and x.png, a link and its target, or a path
  // through the parent folder. Comparing the names as text would miss these. The last case uses >>
  // because bash would empty counts.txt with > before the simulator even started.
  const struct {
    const char* name;
    std::string script;
    const char* message;
  } cases[] = {
      {"--screen and --gif on one name", "\"$SIM\" --screen x.png --gif ./x.png", "are the same file"},
      {"--serial and --screen on one name", "\"$SIM\" --serial y.png --screen y.png", "are the same file"},
      {"--serial onto the counts input", "\"$SIM\" --input counts:counts.txt --serial ./counts.txt", "is the input"},
      {"--serial onto a link to the input", "\"$SIM\" --input counts:counts.txt --serial counts.lnk", "is the input"},
      {"--screen onto the reference", "\"$SIM\" --compare ref.pbm --screen ref.pbm", "is the input --compare"},
      {"--diff onto the reference", "\"$SIM\" --compare ref.pbm --diff ../" + std::string(dir.substr(dir.rfind('/') + 1)) +
                                        "/ref.pbm", "is the input --compare"},
      {"standard output onto --screen", "\"$SIM\" --screen z.png > z.png", "are the same file"},
      {"--csv and --json on one name", "\"$SIM\" --csv x.png --json x.png", "are the same file"},
      {"--json onto the scenario", "cp counts.txt s.yaml\n\"$SIM\" --scenario s.yaml --json s.yaml", "is the input --scenario"},
      {"standard output onto the input", "\"$SIM\" --input counts:counts.txt >> counts.txt", "is the input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each script starts inside the folder, which is what makes its relative names refer to the
    // files prepared above.
    const sim::ProcessResult r = shell("cd " + d + "\n" + c.script);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cycles in"), std::string::npos) << "refused before the run";
    EXPECT_EQ(read(at("counts.txt")), "512\n");
    EXPECT_EQ(read(at("ref.pbm")).size(), 1034u);
    // z.png is not in this list because bash itself creates it for the redirection, before the
    // simulator can refuse.
    for (const char* made : {"x.png", "y.png"}) EXPECT_FALSE(exists(at(made))) << made;
  }
}

// ---------------------------------------------------------------------------------------------
// Signals and write errors.

TEST_F(FileSafety, ASignalThatEndsTheRunLeavesNoTemporaryAndNoHarmedFile) {
  const struct {
    int number;
    // 128 plus the signal number, whether the simulator handles the signal or dies of it: SIGTERM,
    // 15, gives 143.
    int status;
    bool handled;  // the run ends where it stands, its outputs whole
  } cases[] = {{SIGHUP, 128 + SIGHUP, true}, {SIGUSR1, 128 + SIGUSR1, false}, {SIGALRM, 128 + SIGALRM, false},
               {SIGTERM, 128 + SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.number));
    // Gives the unhandled signals something to spoil: the old content must still be there
    // afterwards.
    put(at("screen.png"), "old picture");
    // A handled signal leaves finished outputs from the previous pass of the loop. They would
    // upset the check that only screen.png is in the folder.
    for (const char* made : {"serial.txt", "run.gif", "bus.vcd"}) std::remove(at(made).c_str());
    {
      // The serial stream outside the folder, read as it comes: once a report line is there
      // the run is under way.
      FifoReader serial(dir + ".fifo");
      // The FIFO lies beside the folder, so it never shows up in entries(dir). The enclosing block
      // ends the reader and the process before the folder is inspected.
      ASSERT_TRUE(serial.ok());
      sim::Process run({VOLTMON_SIM_PATH, "--realtime", "--seconds", "60", "--screen", at("screen.png"), "--gif",
                        at("run.gif"), "--serial", dir + ".fifo", "--i2c-vcd", at("bus.vcd")},
                       dir + ".out", dir + ".err");
      const bool under_way = serial.wait_for("原始ADC值", 60000);
      // If no report line came, the run is killed so that it ends before the assertion below
      // leaves the test.
      run.signal(under_way ? c.number : SIGKILL);
      // The rest of the stream is read before wait(): a writer blocks on a full FIFO, and a run
      // that is finishing its outputs could then never exit.
      serial.drain(60000);
      ASSERT_TRUE(under_way) << serial.seen();
      EXPECT_EQ(run.wait(), c.status);
    }
    std::remove((dir + ".out").c_str());
    std::remove((dir + ".err").c_str());
    expect_no_temporary(dir);
    if (c.handled) {
      EXPECT_EQ(read(at("screen.png")).substr(0, 4), "\x89PNG");
      EXPECT_EQ(read(at("run.gif")).back(), '\x3B');
    } else {
      EXPECT_EQ(read(at("screen.png")), "old picture");
      // The unfinished GIF and VCD must not appear under their final names either: a file with the
      // right name would pass for a complete one.
      EXPECT_EQ(entries(dir), std::vector<std::string>{"screen.png"});
    }
  }
}

TEST_F(FileSafety, EachOutputStandsOnItsOwnAndTheFirstWriteErrorStopsTheRun) {
  const struct {
    const char* name;
    std::string script;
    const char* message;
    // When set, the file is filled before the run, and its old content must outlive the failed
    // write.
    const char* failing;  // a file that holds an earlier run's output, or ""
  } cases[] = {
      {"a full device", "exec \"$SIM\" --seconds 10000 --serial /dev/full --screen screen.pbm --gif run.gif",
       "--serial /dev/full: write failed: No space left on device", ""},
      // The GIF grows fastest and meets the limit first.
      {"a file over the size limit",
       "ulimit -f 64\nexec \"$SIM\" --seconds 10000 --serial serial.txt --screen screen.pbm --gif run.gif",
       "--gif run.gif: write failed: File too large", "run.gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"screen.pbm", "run.gif", "serial.txt"}) std::remove(at(name).c_str());
    if (*c.failing) put(at(c.failing), "the output of an earlier run");
    const sim::ProcessResult r = shell("cd " + sh_word(dir) + "\n" + c.script);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const double seconds = virtual_seconds(r.err);
    EXPECT_GT(seconds, 0) << r.err;
    // Well short of the 10000 seconds asked for: the failure itself must end the run, not its time
    // limit.
    EXPECT_LT(seconds, 1000) << "the run went on after the output failed";
    // 10 bytes of header and 1024 bytes of pixels, so the picture is complete although another
    // output failed.
    EXPECT_EQ(read(at("screen.pbm")).size(), 1034u) << "the picture is written all the same";
    if (*c.failing) {
      // New bytes must not reach the final name until the whole file has been written.
      EXPECT_EQ(read(at(c.failing)), "the output of an earlier run") << "the failed output harmed nothing";
      const std::string serial = read(at("serial.txt"));
      EXPECT_EQ(serial.rfind("零点校准值", 0), 0u);
      EXPECT_EQ(serial.substr(serial.size() - 2), "\r\n") << "the serial stream up to the stop, whole";
    } else {
      EXPECT_EQ(read(at("run.gif")).back(), '\x3B') << "the animation up to the stop, whole";
    }
    expect_no_temporary(dir);
  }
}

TEST_F(FileSafety, APassingComparisonRemovesAStaleDifferencePicture) {
  // ref.diff.png is also the default name that --compare ref.pbm derives. The failing run names it
  // with --diff, and the passing run, without that flag, arrives at the same file.
  const std::string ref = at("ref.pbm"), diff = at("ref.diff.png");
  ASSERT_EQ(sim_run({"--cycles", "3", "--quiet", "--serial", "/dev/null", "--screen", ref}).status, 0);
  // A picture with all its pixels set, which the panel does not show after three cycles, so the
  // comparison must fail.
  put(at("other.pbm"), "P4\n128 64\n" + std::string(1024, '\xff'));
  EXPECT_EQ(sim_run({"--cycles", "3", "--quiet", "--serial", "/dev/null", "--compare", at("other.pbm"), "--diff", diff})
                .status,
            1);
  // Asserted, since finding the file gone later proves nothing unless it was there first.
  ASSERT_EQ(read(diff).substr(0, 4), "\x89PNG");
  const sim::ProcessResult same = sim_run({"--cycles", "3", "--quiet", "--serial", "/dev/null", "--compare", ref});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_FALSE(exists(diff)) << "the difference picture of the earlier, failing comparison is gone";
}

TEST_F(FileSafety, TheLiveViewRefusesAStandardOutputThatIsNoTerminal) {
  const sim::ProcessResult r = shell("\"$SIM\" --view --seconds 1 > " + sh_word(at("view.txt")));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--view: standard output is not a terminal"), std::string::npos) << r.err;
  // bash creates the file for the redirection, so it exists but must have stayed empty.
  EXPECT_EQ(read(at("view.txt")), "") << "no escape codes in the file";
}

// ---------------------------------------------------------------------------------------------
// Inputs.

TEST_F(FileSafety, BadInputsEndInAShortClearMessage) {
  put(at("long-line.txt"), "512\n" + std::string(10 << 20, '7') + "\n");
  // On a terminal these bytes would set the window title and clear the screen. The expected
  // message shows them as the printable text \x1B and \x07 instead.
  put(at("escapes.txt"), "512\n\x1b]0;owned\x07\x1b[2J\n");
  ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
  // The numeric cases are texts that strtoull or strtod would accept or half accept: leading
  // blanks, signs, hexadecimal, inf and nan. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit number holds.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"--compare a folder", {"--compare", at("folder")}, "cannot read: Is a directory"},
      {"--compare /proc/self/mem", {"--compare", "/proc/self/mem"}, "/proc/self/mem: cannot read: Input/output error"},
      {"--compare /dev/zero", {"--compare", "/dev/zero"}, "/dev/zero: more than 65536 bytes"},
      {"counts from /dev/zero", {"--input", "counts:/dev/zero"}, "counts:/dev/zero:1: line longer than 4096 bytes"},
      {"counts from /proc/self/mem", {"--input", "counts:/proc/self/mem"}, "cannot read: Input/output error"},
      {"csv from a folder", {"--input", "csv:" + at("folder")}, "cannot read: Is a directory"},
      {"a scenario from /dev/zero", {"--scenario", "/dev/zero"}, "/dev/zero: more than 4194304 bytes"},
      {"a scenario that is a folder", {"--scenario", at("folder")}, "cannot read: Is a directory"},
      {"counts with a 10 MB line", {"--input", "counts:" + at("long-line.txt")}, "long-line.txt:2: line longer than"},
      {"counts with terminal escapes", {"--input", "counts:" + at("escapes.txt")},
       "escapes.txt:2: expected a count 0..1023, got '\\x1B]0;owned\\x07\\x1B[2J'"},
      {"--cycles ' -1'", {"--cycles", " -1"}, "--cycles ' -1': expected a whole number"},
      {"--cycles +5", {"--cycles", "+5"}, "--cycles '+5'"},
      {"--cycles beyond 64 bits", {"--cycles", "18446744073709551616"}, "--cycles '18446744073709551616'"},
      {"--seconds in hexadecimal", {"--seconds", "0x10"}, "--seconds '0x10'"},
      {"--seconds with a blank", {"--seconds", " 5"}, "--seconds ' 5'"},
      {"--seconds inf", {"--seconds", "inf"}, "--seconds 'inf'"},
      {"--scale ' 4'", {"--scale", " 4"}, "--scale ' 4'"},
      {"--realtime 1e-300", {"--realtime", "1e-300"}, "--realtime '1e-300': expected a ratio"},
      {"--realtime 1e300", {"--realtime=1e300"}, "--realtime '1e300'"},
      {"--realtime abc", {"--realtime", "abc"}, "--realtime 'abc'"},
      {"--realtime -1", {"--realtime", "-1"}, "--realtime '-1'"},
      {"--i2c-vcd-from nan", {"--i2c-vcd", "/dev/null", "--i2c-vcd-from", "nan"}, "--i2c-vcd-from 'nan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const sim::ProcessResult r = sim_run(c.args);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Keeps the message from quoting the input at length, above all the line of ten million
    // digits.
    EXPECT_LT(r.err.size(), 400u) << "the message stays short";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a control byte reached the terminal";
    // /dev/zero never ends, so a reader without a limit would not return. The allowance is
    // generous because a slow machine must pass too.
    EXPECT_LT(took, 10.0) << "a bounded read";
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FileSafety, AByteOrderMarkAtTheStartOfAnInputFileIsSkipped) {
  // The literal is split because a hexadecimal escape takes in all the hex digits that follow:
  // "\xBF0" would be read as one escape and not as the byte BF and the digit 0.
  put(at("counts.txt"), "\xEF\xBB\xBF" "0\n537\n");
  put(at("volts.csv"), "\xEF\xBB\xBF" "seconds,volts\r\n0,1.65\r\n");
  const sim::ProcessResult counts = sim_run({"--input", "counts:" + at("counts.txt"), "--cycles", "1", "--quiet"});
  EXPECT_EQ(counts.status, 0) << counts.err;
  // The two counts are used in turn: the 0 is taken before the first report, which therefore shows
  // 537. With the mark left in place, the first line would not be a number.
  EXPECT_NE(counts.out.find("原始ADC值: 537"), std::string::npos) << counts.out;
  const sim::ProcessResult csv = sim_run({"--input", "csv:" + at("volts.csv"), "--cycles", "1", "--quiet"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  // 1.65 V is half of the 3.3 V range and so reads as 512, the middle of 0..1023. The header row
  // must still be recognised behind the mark, and the CRLF line ends accepted.
  EXPECT_NE(csv.out.find("原始ADC值: 512"), std::string::npos) << csv.out;
}

TEST_F(FileSafety, AnInputBeyondWhatThePinTakesIsWarnedAboutOnce) {
  // The voltage passes 3.3 V before the last point at 2 s, well within the three seconds of the
  // run.
  put(at("volts.csv"), "0,1\n2,4.2\n");
  const struct {
    std::string input;
    // Counted over the whole run: an input that stays outside the range for many readings still
    // gives one warning. Exactly 0 V and 3.3 V are inside it.
    size_t warnings;
    const char* says;
  } cases[] = {
      {"const:5", 1, "5.000 V at 0.0"},
      {"const:-1", 1, "-1.000 V at 0.0"},
      {"sine:1.65,2,2", 1, "outside the 0..3.3 V"},
      {"ramp:0,4,2", 1, "it reads 3.3 V"},
      {"csv:" + at("volts.csv"), 1, "it reads 3.3 V"},
      {"const:3.3", 0, ""},
      {"const:0", 0, ""},
      {"demo", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const sim::ProcessResult r = sim_run({"--input", c.input, "--seconds", "3", "--serial", "/dev/null", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    // --quiet does not hold back the warning, and the warning does not change the exit status.
    EXPECT_EQ(count(r.err, "warning:"), c.warnings) << r.err;
    // An empty text is found in any string, so the cases without a warning pass this check and
    // rest on the count alone.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
