// The coverage and M33 debugging scripts refuse a wrong argument with a message naming it and
// exit status 2, before they build or start anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_helpers.h"
#include "own_process.h"

namespace {

// Only builds a path and creates nothing. The prefix keeps these files apart from others in the
// shared temporary folder.
std::string temp(const std::string& name) { return std::string(::testing::TempDir()) + "script-args-" + name; }

TEST(DevelopmentScripts, RefuseWrongArgumentsBeforeBuildingAnything) {
  const std::string coverage = VOLTMON_SOURCE_DIR "/scripts/coverage.sh";
  const std::string debug = VOLTMON_SOURCE_DIR "/scripts/m33-debug.sh";
  const std::string missing = temp("no-such.yaml");
  // args holds the script's path and then its arguments; message need only occur somewhere in the
  // error text.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{coverage, "--frob"}, "unknown option '--frob'"},
      {{coverage, VOLTMON_SOURCE_DIR "/scenarios/tour.yaml", missing}, "'" + missing + "': no such scenario file"},
      {{debug, "--opt", "O3"}, "--opt 'O3': O2 or Os"},
      {{debug, "--port", "0"}, "--port '0': a port 1..65535"},
      {{debug, "--port", "http"}, "--port 'http': a port 1..65535"},
      {{debug, "--port", "3333", "--socket", temp("s")}, "--socket or --port, not both"},
      {{debug, "--build"}, "m33-debug.sh [--opt O2|Os]"},
      {{debug, "--frob"}, "unknown argument '--frob'"},
  };
  for (const Case& c : cases) {
    // Reads the first argument after the script, so each row needs at least one; the three
    // "--port" rows share a trace label.
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {"bash"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Every row reuses the same two files, so their text is checked before the next script starts.
    // Running through bash needs no execute permission on the script.
    OwnProcess script(argv, temp("out"), temp("err"));
    EXPECT_EQ(script.wait_for(std::chrono::seconds(60)), 2);
    EXPECT_NE(test_files::read(temp("err")).find(c.message), std::string::npos) << test_files::read(temp("err"));
    EXPECT_EQ(test_files::read(temp("out")), "");
  }
}

}  // namespace
