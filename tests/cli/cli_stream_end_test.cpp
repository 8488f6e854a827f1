// How stream, record and view end when the lidar goes away: it is said on
// standard error within a few seconds, --timeout gives up, Ctrl-C does not
// wait out the stop of a lidar that is gone, and the exit status tells.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_run.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_test::CliProcess;
using tavi_test::CliRun;
using tavi_test::runCli;
using tavi_test::waitUntil;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

std::vector<std::string> streamOf(const tavi_lidar_sim::LidarSimulator& simulator) {
  return {"stream", "--ip", "127.0.0.1", "--port", std::to_string(simulator.port())};
}

// A status line shows whole revolutions arriving.
bool streaming(const CliProcess& process) {
  return contains(process.out(), " 3600 pts/rev ");
}

TEST(CliStreamEnd, ALostLidarIsReportedAndCtrlCEndsAtOnceWithAFailure) {
  auto simulator = tavi_test::startSimulator();
  CliProcess stream(streamOf(*simulator));
  ASSERT_TRUE(waitUntil([&] { return streaming(stream); }, 10s)) << stream.out() << stream.err();
  simulator->stop();
  ASSERT_TRUE(waitUntil([&] { return contains(stream.err(), "has sent no data for"); }, 10s))
      << stream.err();
  stream.signal(SIGINT);
  EXPECT_EQ(stream.wait(10s), 1) << stream.err();
  const std::string err = stream.err();
  EXPECT_EQ(count(err, "has sent no data for"), 1u) << err;
  EXPECT_TRUE(contains(err, "sent no data for the last")) << err;
  EXPECT_TRUE(contains(err, "did not answer the stop")) << err;
  // Neither the stop nor the device's teardown waited out an exchange.
  EXPECT_FALSE(contains(err, "Timeout waiting for response")) << err;
  EXPECT_TRUE(contains(stream.out(), "streamed ")) << stream.out();
}

TEST(CliStreamEnd, ASecondCtrlCEndsAtOnce) {
  auto simulator = tavi_test::startSimulator();
  CliProcess stream(streamOf(*simulator));
  ASSERT_TRUE(waitUntil([&] { return streaming(stream); }, 10s)) << stream.out() << stream.err();
  // Gone too recently to be known gone: the first Ctrl-C waits for the stop.
  simulator->stop();
  stream.signal(SIGINT);
  // Two signals pending at once are delivered as one.
  ASSERT_TRUE(waitUntil([&] { return !stream.signalPending(SIGINT); }, 10s));
  stream.signal(SIGINT);
  EXPECT_EQ(stream.wait(10s), 128 + SIGINT) << stream.err();
}

TEST(CliStreamEnd, CtrlCOnAHealthyStreamEndsWithSuccess) {
  auto simulator = tavi_test::startSimulator();
  CliProcess stream(streamOf(*simulator));
  ASSERT_TRUE(waitUntil([&] { return streaming(stream); }, 10s)) << stream.out() << stream.err();
  stream.signal(SIGINT);
  EXPECT_EQ(stream.wait(10s), 0) << stream.err();
  EXPECT_FALSE(contains(stream.err(), "no data")) << stream.err();
}

TEST(CliStreamEnd, TimeoutGivesUpOnALidarThatSendsNothing) {
  // Answers every command but sends no revolution.
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  const std::string path = ::testing::TempDir() + "tavi_cli_timeout.mcap";
  const std::vector<std::vector<std::string>> commands = {
      {"stream"}, {"record", path}, {"view", "--http-port", "0"}};
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"--timeout", "0.5", "--ip", "127.0.0.1", "--port",
                             std::to_string(simulator->port())});
    const CliRun run = runCli(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(contains(run.err,
                         "tavi-lidar: the lidar at 127.0.0.1:" + std::to_string(simulator->port()) +
                             " sent no data for 0.5 s (--timeout)\n"))
        << run.err;
  }
  std::remove(path.c_str());
}

}  // namespace
