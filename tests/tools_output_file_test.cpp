// Output files of the simulator: whole or not at all, and devices stay devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "sim/error.h"
#include "capture/output_file.h"

namespace {

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/voltmon-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir;
};

TEST_F(OutputFiles, AppearOnlyOnCommitAndReplaceTheOldContentWhole) {
  const std::string path = dir + "/serial.txt";
  {
    std::ofstream(path) << "old content";
    sim::OutputFile file(path, "--serial");
    file.write("new", 3);
    EXPECT_EQ(read(path), "old content") << "nothing changes before the commit";
    file.commit();
  }
  EXPECT_EQ(read(path), "new");
  {
    sim::OutputFile dropped(dir + "/never.txt", "--serial");
    dropped.write("x", 1);
  }
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "' | grep -v '^serial.txt$')\"").c_str()), 0)
      << "a dropped file leaves neither itself nor its temporary behind";
}

TEST_F(OutputFiles, AFifoOrDeviceIsWrittenInPlaceAndStaysWhatItWas) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string line = "原始ADC值: 537\r\n";
  std::string got;
  std::thread reader([&] { got = read(fifo); });
  {
    sim::OutputFile file(fifo, "--serial");
    file.write(line.data(), line.size());
    file.commit();
  }
  reader.join();
  EXPECT_EQ(got, line);
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  sim::OutputFile null("/dev/null", "--serial");
  null.write("dropped", 7);
  null.commit();
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null must stay the null device";
}

TEST_F(OutputFiles, UnusableTargetsAreRefusedUpFront) {
  EXPECT_THROW(sim::OutputFile(dir, "--screen"), sim::UsageError);
  EXPECT_THROW(sim::OutputFile(dir + "/missing/dir/x.pbm", "--screen"), sim::UsageError);
  EXPECT_THROW(sim::OutputFile("", "--screen"), sim::UsageError);
}

}  // namespace
