// Frames from a simulated lidar whose clock drifts and wraps carry the host
// time of their first ray: by the lidar's clock model, by the first packet's
// receive time, or, asked for, the hand-over time; the lidar's raw counter
// stays what it sent. A lidar that restarts mid-stream leaves the stamps
// monotonic and the model learns its clock again.

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::LidarTimeSource;

// What the simulator reports for one revolution: the raw counter value it sent, and the host time
// of the first ray, which the stamps are measured against.
struct Truth {
  uint32_t counter = 0;
  int64_t first_ray_ns = 0;
};

struct Stamp {
  uint16_t frame_id = 0;
  int64_t counter = 0;
  int64_t acquisition_ns = 0;
  int64_t first_receive_ns = 0;
  int64_t last_receive_ns = 0;
  int64_t period_ns = 0;
  // Starts as HOST, but the callback sets every field from the frame, so the default never reaches
  // a check.
  LidarTimeSource source = LidarTimeSource::HOST;
};

// What the simulator sent and what the device made of it.
class StampLog {
 public:
  void attach(tavi_lidar_sim::LidarSimulator& simulator) {
    simulator.setRevolutionObserver([this](const tavi_lidar_sim::Revolution& revolution) {
      std::lock_guard<std::mutex> lock(mutex_);
      truth_[revolution.frame_id] = Truth{revolution.timestamp, revolution.first_ray_ns};
    });
  }
  tavi_lidar::FrameCallback callback() {
    return [this](const std::shared_ptr<tavi_lidar::Frame>& frame) {
      // The frame is reduced to plain numbers before the lock is taken, so the mutex is held only
      // for the push and the log keeps no reference to the frame.
      Stamp stamp{frame->frameId(),
                  frame->timestamp().count(),
                  frame->acquisitionTime().count(),
                  frame->firstPacketReceiveTime().count(),
                  frame->lastPacketReceiveTime().count(),
                  frame->scanPeriod().count(),
                  frame->acquisitionTimeSource()};
      std::lock_guard<std::mutex> lock(mutex_);
      stamps_.push_back(stamp);
    };
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_.size();
  }
  // Returns a copy made under the lock, so a test can walk it without holding up the frame
  // callback.
  std::vector<Stamp> stamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }
  std::map<uint16_t, Truth> truth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return truth_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, Truth> truth_;  // by frame id; later revolutions replace earlier ones
  std::vector<Stamp> stamps_;
};

tavi_lidar_sim::SimulatorConfig driftingClock(uint16_t port = 0) {
  tavi_lidar_sim::SimulatorConfig config;
  config.port = port;
  config.rpm = 1800;  // 30 revolutions a second
  config.clock.tick_ns = 1000;
  // With ticks of 1000 ns, 1'500'000 ticks below the top of 32 bits is 1.5 s. The next wrap would
  // come 2^32 us later, over an hour, so a short run sees exactly one.
  config.clock.start = 0xFFFFFFFFU - 1'500'000;  // wraps after 1.5 s
  config.clock.drift_ppm = 100.0;
  return config;
}

// Takes its argument by value because nth_element reorders it. With an even count it returns the
// upper of the two middle values, so {1, 2, 3, 4} gives 3; an empty list gives 0.
int64_t median(std::vector<int64_t> values) {
  if (values.empty()) {
    return 0;
  }
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

TEST(FrameStamps, EachTimeSourceStampsTheFirstRayAndTheRawCounterIsKept) {
  struct Case {
    const char* name;
    LidarTimeSource source;
  };
  const Case cases[] = {
      {"lidar clock", LidarTimeSource::LIDAR_CLOCK},
      {"receive time", LidarTimeSource::RECEIVE_TIME},
      {"host", LidarTimeSource::HOST},
  };
  // One block at 1800 rpm with 18 blocks is 1.85 ms: an error of a block is
  // caught, and so is one of a period.
  constexpr int64_t kBoundNs = 700'000;
  constexpr size_t kFrames = 75;  // 2.5 s, across the wrap
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto simulator = tavi_test::startSimulator(driftingClock());
    StampLog log;
    log.attach(*simulator);
    auto config = tavi_test::simulatorDeviceConfig(*simulator);
    config->setTimeSource(c.source);
    auto device = tavi_lidar::DeviceFactory::create(config);
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
    ASSERT_EQ(device->start(streams, log.callback()), 0);
    ASSERT_TRUE(tavi_test::waitUntil([&] { return log.count() >= kFrames; }, 20s));
    // Read while the device still runs, so the clock state is that of the live stream and not of a
    // stopped device.
    const auto statistics = device->getStatistics();
    ASSERT_EQ(device->stop(), 0);
    device.reset();
    const auto truth = log.truth();
    const auto stamps = log.stamps();

    EXPECT_EQ(statistics.clock.time_source, c.source);
    std::vector<int64_t> errors;
    int64_t previous = 0;
    size_t wrapped = 0;
    for (size_t i = 0; i < stamps.size(); ++i) {
      const Stamp& s = stamps[i];
      const auto found = truth.find(s.frame_id);
      ASSERT_NE(found, truth.end()) << "frame " << s.frame_id;
      EXPECT_EQ(s.counter, found->second.counter) << "the raw counter changed";
      // The counter is held as a plain 64-bit number, so a 32-bit wrap shows as a value smaller
      // than the one before. The first frame has no predecessor and counts as no wrap.
      wrapped += i > 0 && s.counter < stamps[i - 1].counter ? 1U : 0U;
      EXPECT_GT(s.acquisition_ns, previous) << "frame " << s.frame_id;
      previous = s.acquisition_ns;
      EXPECT_LE(s.first_receive_ns, s.last_receive_ns);
      EXPECT_GT(s.first_receive_ns, found->second.first_ray_ns);
      // A hand-over stamp comes after the last packet, so the checks below, which want a stamp no
      // later than the first packet and close to the first ray, cannot apply and are skipped.
      if (c.source == LidarTimeSource::HOST) {
        EXPECT_EQ(s.source, LidarTimeSource::HOST);
        EXPECT_GE(s.acquisition_ns, s.last_receive_ns) << "the hand-over follows the last packet";
        continue;
      }
      EXPECT_LE(s.acquisition_ns, s.first_receive_ns) << "stamped after its first packet came";
      if (i >= 10) {  // the period measured
        // At 30 revolutions a second the period is 33.3 ms, and 2 % of that allows about 0.67 ms
        // either way. The first ten frames are left out of this check and of the errors.
        EXPECT_NEAR(static_cast<double>(s.period_ns), 1e9 / 30.0, 1e9 / 30.0 * 0.02);
        errors.push_back(std::llabs(s.acquisition_ns - found->second.first_ray_ns));
      }
    }
    // Guards the test itself: without a wrap in the run, the checks above would say nothing about
    // stamps across one.
    EXPECT_EQ(wrapped, 1U) << "the counter did not wrap during the run";
    if (c.source != LidarTimeSource::HOST) {
      // The median lets single packets that the host received late miss the bound, while a
      // constant offset still fails.
      EXPECT_LE(median(errors), kBoundNs);
    }
    if (c.source == LidarTimeSource::LIDAR_CLOCK) {
      // Only the last frame has to be stamped by the lidar's clock, since frames that came before
      // the model locked may carry another source.
      EXPECT_EQ(stamps.back().source, LidarTimeSource::LIDAR_CLOCK);
      EXPECT_EQ(statistics.clock.state, tavi_lidar::LidarClockState::LOCKED);
      // The simulated counter runs at 1'000'100 Hz, and the tolerance of 100 Hz accepts 1'000'000
      // to 1'000'200.
      EXPECT_NEAR(statistics.clock.rate_hz, 1e6 * (1 + 100e-6), 1e6 * 100e-6);
      // The wrap makes the counter drop just as a restart would; no relearning shows that the
      // model told the two apart.
      EXPECT_EQ(statistics.clock.relearns, 0U);
    }
  }
}

TEST(FrameStamps, ALidarRestartKeepsStampsMonotonicAndTheClockIsLearntAgain) {
  auto simulator = tavi_test::startSimulator(driftingClock());
  // The first simulator was started with port 0, so the port it really got is kept here for its
  // successor, which the device must find at the same place.
  const uint16_t port = simulator->port();
  StampLog log;
  log.attach(*simulator);
  auto config = tavi_test::simulatorDeviceConfig(*simulator, "restarted");
  auto params = config->getParams();
  params.enable_heartbeat = true;
  params.heartbeat_interval_ms = 100;
  params.recover_connection = true;
  // 300 ms without data is nine revolutions at this speed, far below the 20 s allowed for the
  // recovery.
  params.stream_silence_ms = 300;
  config->setParams(params);
  auto device = tavi_lidar::DeviceFactory::create(config);
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams, log.callback()), 0);
  // The model must have locked before the restart, or there would be nothing for it to learn
  // again.
  ASSERT_TRUE(tavi_test::waitUntil(
      [&] {
        return device->getStatistics().clock.state == tavi_lidar::LidarClockState::LOCKED &&
               log.count() >= 30;
      },
      20s));

  // The lidar restarts: same port, its counter from the start again.
  simulator.reset();
  const size_t before_restart = log.count();
  simulator = tavi_test::startSimulator(driftingClock(port));
  log.attach(*simulator);
  // The locked state alone could still be the one from before the restart, so a relearn must have
  // been counted as well. The 30 further frames are about one second of new stream.
  ASSERT_TRUE(tavi_test::waitUntil(
      [&] {
        const auto clock = device->getStatistics().clock;
        return clock.relearns >= 1 && clock.state == tavi_lidar::LidarClockState::LOCKED &&
               log.count() >= before_restart + 30;
      },
      20s));
  ASSERT_EQ(device->stop(), 0);
  device.reset();

  const auto stamps = log.stamps();
  // Neighbours are compared over the whole log, so the step across the restart and the frames
  // stamped while the clock was being learnt again must keep the order too.
  for (size_t i = 1; i < stamps.size(); ++i) {
    ASSERT_GT(stamps[i].acquisition_ns, stamps[i - 1].acquisition_ns) << "frame " << i;
    ASSERT_LE(stamps[i].acquisition_ns, stamps[i].first_receive_ns) << "frame " << i;
  }
  EXPECT_EQ(stamps.back().source, LidarTimeSource::LIDAR_CLOCK);
}

}  // namespace
