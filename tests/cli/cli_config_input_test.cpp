// The tool given a configuration path that is not a regular file: it says so
// and exits at once instead of waiting on the path.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/cli_run.h"

namespace {

TEST(CliConfigInput, AFifoGivenAsConfigIsRefusedAtOnce) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavi_cli_fifo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "device.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int exit_code = -1;
  std::string err;
  {
    tavi_test::CliProcess run({"info", "--config", fifo});
    // A hang guard, not a timing: the destructor ends a program that waits.
    exit_code = run.wait(std::chrono::seconds(20));
    err = run.err();
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(exit_code, -1) << "the tool waited on the FIFO";
  EXPECT_NE(exit_code, 0);
  EXPECT_NE(err.find("cannot read " + fifo), std::string::npos) << err;
  EXPECT_NE(err.find("Path is not a regular file"), std::string::npos) << err;
}

}  // namespace
