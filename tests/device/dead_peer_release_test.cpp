// Teardown never waits on a dead peer: with the lidar gone, stop() and the
// release of the Device together wait for at most one exchange, and a
// device whose lidar is known to be away (or whose TCP connection is lost)
// waits for none. stop() and start() inside the device's own frame callback
// fail at once. Each case prints how long it took.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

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

// Exchanges that waited their full time ("Timeout waiting for response {}").
size_t fullWaits(const tavi_test::LogCapture& log) {
  size_t count = 0;
  for (const std::string& message : log.messages()) {
    if (message.rfind("Timeout waiting for response ", 0) == 0) {
      ++count;
    }
  }
  return count;
}

enum class Peer { kUdpDead, kUdpDeadKnownAway, kTcpDead };

struct Case {
  const char* name;
  Peer peer;
  size_t full_waits_allowed;  // "Timeout waiting for response" lines in stop() and release
};

class DeadPeerRelease : public ::testing::TestWithParam<Case> {};

TEST_P(DeadPeerRelease, StopAndReleaseWaitAtMostOnce) {
  const Case& c = GetParam();
  tavi_test::LogCapture log;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  simulator_config.transport =
      c.peer == Peer::kTcpDead ? tavi_lidar_sim::Transport::kTcp : tavi_lidar_sim::Transport::kUdp;
  auto simulator = tavi_test::startSimulator(simulator_config);
  auto config = tavi_test::simulatorDeviceConfig(*simulator, "dead");
  if (c.peer == Peer::kUdpDeadKnownAway) {
    auto params = config->getParams();
    params.enable_heartbeat = true;
    params.max_heartbeat_fail_allowed = 1;
    params.heartbeat_interval_ms = 100;
    config->setParams(params);
  }
  auto device = DeviceFactory::create(config);
  ASSERT_EQ(device->start(), 0);
  std::atomic<bool> away{false};
  device->setConnectionCallback([&away](const ConnectionEvent& event) {
    away = event.state == ConnectionState::UNREACHABLE;
  });
  simulator.reset();  // the lidar is gone
  if (c.peer == Peer::kUdpDeadKnownAway) {
    ASSERT_TRUE(tavi_test::waitUntil([&] { return away.load(); }, 30s));
  }
  const size_t waits_before = fullWaits(log);

  const auto began = Clock::now();
  auto done = std::async(std::launch::async, [&device] {
    const int stopped = device->stop();
    device.reset();
    return stopped;
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the teardown hangs";
  EXPECT_NE(done.get(), 0) << "a stop no lidar answered reported success";
  std::cout << "[ figure ] " << c.name << ": stop() and release took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms\n";
  EXPECT_LE(fullWaits(log) - waits_before, c.full_waits_allowed);
  EXPECT_TRUE(log.contains("Device dead destroyed"));
}

INSTANTIATE_TEST_SUITE_P(Peers, DeadPeerRelease,
                         ::testing::Values(Case{"UdpDead", Peer::kUdpDead, 1},
                                           Case{"UdpDeadKnownAway", Peer::kUdpDeadKnownAway, 0},
                                           Case{"TcpDead", Peer::kTcpDead, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

// A TCP peer that accepts every connection and closes it at once: with
// recover_connection on, neither the construction nor the release waits for
// an answer, and no recovery runs during the teardown.
TEST(AcceptAndClosePeer, ReleaseDoesNotWaitOnIt) {
  tavi_test::LogCapture log;
  tavi_test::TcpListener listener("127.0.0.51");
  std::atomic<bool> closing{false};
  std::atomic<int> accepted{0};
  std::thread peer([&] {
    for (int i = 0; i < 2000 && !closing; ++i) {
      if (auto connection = listener.accept(50ms)) {
        connection->close();
        ++accepted;
      }
    }
  });
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                 "127.0.0.51", listener.port());
  auto config =
      std::make_shared<DeviceConfig>("closing", LidarType::SINGLE_LINE, LidarProtocolType::TCP);
  config->setNetworkConfig(network);
  config->setRecoverConnection(true);

  const auto began = Clock::now();
  auto done = std::async(std::launch::async, [&] {
    auto device = DeviceFactory::create(config);
    // A few more connections come and go.
    const int seen = accepted.load();
    tavi_test::waitUntil([&] { return accepted.load() >= seen + 3; }, 10s);
    device.reset();
  });
  const bool finished = done.wait_for(60s) == std::future_status::ready;
  closing = true;
  peer.join();
  ASSERT_TRUE(finished) << "the teardown hangs";
  std::cout << "[ figure ] accept-and-close peer: construction and release took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms\n";
  EXPECT_LE(fullWaits(log), 1u);
  EXPECT_EQ(log.count("Device closing recovered"), 0u);
}

// stop() and start() inside the device's own frame callback cannot be
// answered (the answer arrives on the thread the callback holds): they fail
// at once and say why.
TEST(CallbackMisuse, StopAndStartInsideTheFrameCallbackFailAtOnce) {
  tavi_test::LogCapture log;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(simulator_config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "misused"));
  std::atomic<int> stopped{-1};
  std::atomic<int> started{-1};
  std::atomic<int> restarted{-1};
  std::atomic<bool> called{false};
  auto streams = std::make_shared<StreamConfig>();
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<Frame>) {
                            if (called.exchange(true)) {
                              return;
                            }
                            stopped = device->stop();
                            started = device->start();
                            restarted = device->start(streams, {});
                          }),
            0);
  const auto began = Clock::now();
  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return restarted.load() != -1; }, 60s));
  std::cout << "[ figure ] stop(), start() and start(streams) inside a frame callback took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms\n";
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(restarted, 1);
  EXPECT_EQ(fullWaits(log), 0u);
  for (const char* operation : {"stop", "start"}) {
    EXPECT_TRUE(log.contains(std::string("Device misused: ") + operation +
                             "() inside a frame callback is refused: the lidar's answer could "
                             "only arrive on the thread that runs the callback"))
        << operation;
  }
  EXPECT_TRUE(simulator->streaming());  // nothing was switched
  EXPECT_EQ(device->stop(), 0);
}

}  // namespace
}  // namespace tavi_lidar
