// What the programs load: a run without a web view loads neither the web view's server module
// nor the HTTP and TLS libraries under it (their start-up alone costs millions of host
// instructions); a run with one loads them.
#include <gtest/gtest.h>

#include <string>

#include "sim/subprocess.h"

namespace {

// The shared objects the dynamic loader opened for a command, as it tells them.
std::string loaded_by(const std::string& command) {
  const sim::ProcessResult r = sim::run_process({"/bin/sh", "-c", "LD_DEBUG=files " + command + " 2>&1 >/dev/null"});
  return r.out;
}

bool holds(const std::string& log, const std::string& name) { return log.find(name) != std::string::npos; }

TEST(Startup, OnlyARunWithAWebViewLoadsTheHttpServer) {
  const std::string sim = std::string("'") + VOLTMON_SIM_PATH + "'";
  const std::string plain = loaded_by(sim + " --cycles 2 --quiet --serial /dev/null");
  ASSERT_TRUE(holds(plain, "voltmon-device.so")) << "the loader's log is not what this test reads:\n" << plain;
  for (const char* name : {"voltmon-web.so", "libmicrohttpd", "libgnutls", "libssl", "libcrypto"})
    EXPECT_FALSE(holds(plain, name)) << name << " loaded by a run without a web view";

  const std::string log = std::string("'") + VOLTMON_LOG_PATH + "'";
  EXPECT_FALSE(holds(loaded_by(log + " --help"), "libgnutls")) << "the logger has no web view either";

  const std::string web = loaded_by(sim + " --cycles 2 --quiet --serial /dev/null --web 127.0.0.1:0");
  for (const char* name : {"voltmon-web.so", "libmicrohttpd"}) EXPECT_TRUE(holds(web, name)) << name << "\n" << web;
}

}  // namespace
