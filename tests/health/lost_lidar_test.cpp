// A lidar that goes away is reported UNREACHABLE after the allowed misses,
// counted from every exchange's outcome: the host's own reads do not hold up
// the heartbeat, a shorter probe timeout shortens the wait, and a TCP
// connection the transport has lost fails its exchanges at once. Each case
// prints how long the report took (the figures of the health guide).
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_statistics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kMisses = 2;
constexpr int64_t kIntervalMs = 500;

struct Case {
  const char* name;
  tavi_lidar_sim::Transport transport;
  bool host_reads;           // a host thread reads an option every 100 ms
  int64_t probe_timeout_ms;  // 0: the default
};

// A host that reads the scan speed every 100 ms until told to stop.
class ReadingHost {
 public:
  explicit ReadingHost(Device& device)
      : thread_([this, &device] {
          for (int i = 0; i < 1000 && !done_; ++i) {
            std::array<uint8_t, 4> bytes{};
            size_t length = 0;
            device.getOption(LidarOption::SCAN_SPEED, bytes.data(), bytes.size(), &length);
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, 100ms, [this] { return done_.load(); });
          }
        }) {}
  ~ReadingHost() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

class LostLidar : public ::testing::TestWithParam<Case> {};

TEST_P(LostLidar, IsReportedAfterTheAllowedMisses) {
  const Case& c = GetParam();
  tavi_test::LogCapture log;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  simulator_config.transport = c.transport;
  auto simulator = tavi_test::startSimulator(simulator_config);
  auto config = tavi_test::simulatorDeviceConfig(*simulator, "lost");
  auto params = config->getParams();
  params.enable_heartbeat = true;
  params.max_heartbeat_fail_allowed = kMisses;
  params.heartbeat_interval_ms = kIntervalMs;
  config->setParams(params);
  if (c.probe_timeout_ms != 0) {
    config->setHeartbeatTimeout(std::chrono::milliseconds(c.probe_timeout_ms));
  }
  auto device = DeviceFactory::create(config);
  std::atomic<bool> away{false};
  Clock::time_point reported_at{};
  std::atomic<uint64_t> timed_out_at_report{0};
  device->setConnectionCallback([&](const ConnectionEvent& event) {
    if (event.state == ConnectionState::UNREACHABLE && !away) {
      reported_at = Clock::now();
      timed_out_at_report = device->getStatistics().commands_timed_out;
      away = true;
    }
  });
  ASSERT_TRUE(tavi_test::waitUntil([&] { return device->isNetworkReachable(); }, 10s));

  std::unique_ptr<ReadingHost> host;
  if (c.host_reads) {
    host = std::make_unique<ReadingHost>(*device);
  }
  ASSERT_TRUE(tavi_test::waitUntil([&] { return device->getStatistics().commands_answered > 2; }));
  device->resetStatistics();
  const auto lost_at = Clock::now();
  simulator.reset();  // the lidar is gone

  // Hang guard only: the figure is printed, not asserted.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return away.load(); }, 60s)) << "never reported";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reported_at - lost_at);
  std::cout << "[ figure ] " << c.name << ": UNREACHABLE " << took.count() << " ms after the loss ("
            << kMisses << " misses, interval " << kIntervalMs << " ms)\n";
  EXPECT_FALSE(device->isNetworkReachable());
  if (c.transport == tavi_lidar_sim::Transport::kTcp) {
    // The lost connection failed every exchange at once: none waited.
    EXPECT_EQ(timed_out_at_report, 0u);
  } else {
    // The host's timed-out reads counted as misses, or the probe did not
    // wait behind them: no more full waits than the allowed misses.
    EXPECT_LE(timed_out_at_report, static_cast<uint64_t>(kMisses));
  }
  host.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostLidar,
    ::testing::Values(
        Case{"UdpIdle", tavi_lidar_sim::Transport::kUdp, false, 0},
        Case{"UdpHostReading", tavi_lidar_sim::Transport::kUdp, true, 0},
        Case{"UdpIdleShortProbe", tavi_lidar_sim::Transport::kUdp, false, kIntervalMs},
        Case{"UdpHostReadingShortProbe", tavi_lidar_sim::Transport::kUdp, true, kIntervalMs},
        Case{"TcpIdle", tavi_lidar_sim::Transport::kTcp, false, 0},
        Case{"TcpHostReading", tavi_lidar_sim::Transport::kTcp, true, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// The probe's timeout has bounds, checked where it is set.
TEST(HeartbeatTimeout, OutsideItsBoundsIsRefused) {
  DeviceConfig config("bounds", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  EXPECT_EQ(config.getHeartbeatTimeout(), 3000ms);  // the exchange's wait
  for (const auto value :
       {DeviceConfig::kMinHeartbeatTimeoutMs - 1, DeviceConfig::kMaxHeartbeatTimeoutMs + 1}) {
    EXPECT_THROW(config.setHeartbeatTimeout(std::chrono::milliseconds(value)),
                 std::invalid_argument)
        << value;
  }
  config.setHeartbeatTimeout(250ms);
  EXPECT_EQ(config.getHeartbeatTimeout(), 250ms);
  config.loadFromJsonString(R"({"heartbeat_timeout_ms": 400})");
  EXPECT_EQ(config.getParams().heartbeat_timeout_ms, 400);
  EXPECT_THROW(config.loadFromJsonString(R"({"heartbeat_timeout_ms": 5})"), std::runtime_error);
}

}  // namespace
}  // namespace tavi_lidar
