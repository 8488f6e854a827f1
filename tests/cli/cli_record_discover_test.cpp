/*
 * Runs the tool's record and discover commands against a simulated lidar and judges them by exit
 * status, printed text and, for record, the bytes of the file left behind. Each test starts its
 * simulator first, because the port it reports goes into the arguments or the expected output. The
 * discovery test does this inside a network namespace and is skipped when none can be made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "cli/cli_run.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"

namespace {

using tavi_test::CliRun;
using tavi_test::runCli;

TEST(CliRecord, WritesAFinishedMcapFileWithAProgressLine) {
  auto simulator = tavi_test::startSimulator();
  const std::string path =
      ::testing::TempDir() + "tavi_cli_record_" + std::to_string(::getpid()) + ".mcap";
  // Clears any leftover file, so the bytes read below can only come from this run.
  std::remove(path.c_str());
  const CliRun run = runCli({"record", path, "--duration", "1.5", "--ip", "127.0.0.1", "--port",
                             std::to_string(simulator->port())});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("rev/s .* " + path + R"( [\d.]+ [KM]iB)")))
      << run.out;
  // The count must start with a digit from 1 to 9, so "recorded 0 revolutions" does not pass.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(recorded [1-9]\d* revolutions into )")))
      << run.out;
  // A finished file begins and ends with the format's magic.
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string magic("\x89MCAP0\r\n", 8);
  // More than 16 bytes means the opening and closing magic cannot overlap, and the subtraction
  // below cannot wrap around.
  ASSERT_GT(bytes.size(), 2 * magic.size());
  EXPECT_EQ(bytes.substr(0, 8), magic);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), magic);
  std::remove(path.c_str());
}

TEST(CliRecord, RefusesAFileItCannotCreate) {
  auto simulator = tavi_test::startSimulator();
  const CliRun run = runCli({"record", "/nonexistent-dir/x.mcap", "--ip", "127.0.0.1", "--port",
                             std::to_string(simulator->port())});
  // No --duration is given, so the command has to stop because of the failed open.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot record into /nonexistent-dir/x.mcap: No such file or directory\n"),
            std::string::npos)
      << run.err;
}

// Multicast only inside a namespace of the test's own: the program inherits
// the namespace of the thread that starts it.
TEST(CliDiscover, ReportsALidarAnsweringOnTheLocalNetwork) {
  CliRun run;
  uint16_t port = 0;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_lidar_sim::SimulatorConfig config;
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    port = simulator->port();
    run = runCli({"discover", "--seconds", "2.5"});
  });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("arrived  127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("1 lidar seen"), std::string::npos) << run.out;
}

}  // namespace
