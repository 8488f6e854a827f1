// A TCP lidar that keeps its connection open but answers nothing: with
// recover_connection the connection is made anew once the heartbeat finds the
// lidar away, and recovered once it answers again. A device being torn down
// starts no connection, however long its last stop waits.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/peer_sockets.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long millisSince(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
}

tavi_lidar_sim::SimulatorConfig tcpSimulator() {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  config.transport = tavi_lidar_sim::Transport::kTcp;
  return config;
}

TEST(SilentTcpPeer, IsConnectedAnewOnceFoundAwayAndRecoveredWhenItAnswers) {
  tavi_test::LogCapture log;
  auto simulator = tavi_test::startSimulator(tcpSimulator());
  auto config = tavi_test::simulatorDeviceConfig(*simulator, "quiet");
  auto params = config->getParams();
  params.enable_heartbeat = true;
  params.heartbeat_interval_ms = 100;
  params.heartbeat_timeout_ms = 200;
  params.max_heartbeat_fail_allowed = 2;
  params.recover_connection = true;
  config->setParams(params);
  auto device = DeviceFactory::create(config);
  std::atomic<int> unreachable{0};
  std::atomic<int> reachable{0};
  device->setConnectionCallback([&](const ConnectionEvent& event) {
    ++(event.state == ConnectionState::UNREACHABLE ? unreachable : reachable);
  });
  ASSERT_EQ(simulator->counters().tcp_connections, 1u);

  // Accepts and reads everything, answers nothing, closes nothing.
  simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = true; });
  const auto began = Clock::now();
  ASSERT_TRUE(tavi_test::waitUntil([&] { return unreachable.load() > 0; }, 30s));
  ASSERT_TRUE(tavi_test::waitUntil([&] { return simulator->counters().tcp_connections >= 2; }, 30s))
      << "the silent connection was never given up";
  std::cout << "[ figure ] silent TCP peer: found away and connected anew after "
            << millisSince(began) << " ms\n";
  EXPECT_TRUE(log.contains("TCP connection to 127.0.0.1:" + std::to_string(simulator->port()) +
                           " lost (the lidar does not answer); reconnecting"));

  simulator->resumeAnswering();
  ASSERT_TRUE(tavi_test::waitUntil([&] { return reachable.load() > 0; }, 30s));
  EXPECT_TRUE(log.waitFor("Device quiet recovered", 10s));
  EXPECT_EQ(device->getStatistics().recoveries, 1u);
}

// The command channel goes to a simulator that stops answering, so that the
// teardown's stop waits its full exchange; the point-cloud channel goes to a
// peer that accepts each connection and closes it at once, which the
// channel would reconnect every 10 ms.
TEST(TeardownOfATcpDevice, StartsNoConnection) {
  tavi_test::LogCapture log;
  auto simulator = tavi_test::startSimulator(tcpSimulator());
  tavi_test::TcpListener closing_peer("127.0.0.1");
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    for (int i = 0; i < 4000 && !done; ++i) {
      if (auto connection = closing_peer.accept(50ms); connection->valid()) {
        ++accepted;
        connection->close();
      }
    }
  });
  auto network = tavi_test::simulatorNetwork(*simulator);
  network->setSinglePortMode(false);
  network->setPort(LidarChannelType::COMMAND, simulator->port());
  network->setPort(LidarChannelType::POINT_CLOUD, closing_peer.port());
  network->setTcpRetryDelays(10, 10);
  auto config =
      std::make_shared<DeviceConfig>("leaving", LidarType::SINGLE_LINE, LidarProtocolType::TCP);
  config->setNetworkConfig(network);
  auto device = DeviceFactory::create(config);
  ASSERT_EQ(device->start(), 0);
  simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = true; });
  ASSERT_TRUE(tavi_test::waitUntil([&] { return accepted.load() >= 3; }, 10s));

  const int before = accepted.load();
  const auto began = Clock::now();
  auto released = std::async(std::launch::async, [&device] { device.reset(); });
  const bool finished = released.wait_for(60s) == std::future_status::ready;
  const int during = accepted.load() - before;
  done = true;
  peer.join();
  ASSERT_TRUE(finished) << "the teardown hangs";
  std::cout << "[ figure ] teardown took " << millisSince(began) << " ms with " << during
            << " connections made meanwhile\n";
  // One connect may have been under way when the teardown began.
  EXPECT_LE(during, 1);
  EXPECT_TRUE(log.contains("Device leaving destroyed"));
}

}  // namespace
}  // namespace tavi_lidar
