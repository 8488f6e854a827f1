// Revolutions streamed by the simulator arrive as scan frames that carry
// exactly what was sent.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

// Revolutions as the simulator sent them, by frame id.
class SentRevolutions {
 public:
  void add(const tavi_lidar_sim::Revolution& revolution) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A frame id that comes round again, as a 16-bit id does after 65535, overwrites the older
    // record, so the newest revolution with that id wins.
    sent_[revolution.frame_id] = revolution;
  }
  std::optional<tavi_lidar_sim::Revolution> find(uint16_t frame_id) {
    // The simulator is still running when the test looks revolutions up, so the observer may call
    // add() at the same time; both methods take the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sent_.find(frame_id);
    // Hands out a copy, which stays valid after the lock is released even if add() then overwrites
    // the entry. An unknown id gives an empty optional.
    return it == sent_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<uint16_t, tavi_lidar_sim::Revolution> sent_;
};

// Frames as the start callback received them.
class ReceivedFrames {
 public:
  void add(std::shared_ptr<Frame> frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    // Notifies after the inner block has released the mutex, so a woken waiter need not block on
    // it again.
    changed_.notify_all();
  }
  std::vector<std::shared_ptr<Frame>> waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked under the lock before and after each wake-up, so frames that came
    // earlier count and a spurious wake-up does not end the wait. The result is dropped: on a
    // timeout the caller gets fewer than `count` frames and has to check the size.
    changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Frame>> frames_;
};

// A failed ASSERT leaves only this function, not the test that called it; the test carries on with
// its next statement.
void expectFrameCarries(const std::shared_ptr<Frame>& frame,
                        const tavi_lidar_sim::Revolution& sent) {
  ASSERT_EQ(frame->type(), LidarFrameType::SCAN);
  auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(frame);
  ASSERT_NE(scan_frame, nullptr);
  const LidarScan scan = scan_frame->toScan();
  EXPECT_EQ(scan.timestamp.count(), static_cast<int64_t>(sent.timestamp));  // taken unchanged
  ASSERT_EQ(scan.ranges.size(), sent.raw_ranges.size());
  // Mismatches are summed and checked once after the loop, so a broken scan gives one failure with
  // a count instead of one per point. A point can add 2: one for its range, one for its intensity.
  size_t wrong = 0;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    // Ranges arrive doubled and cut to 16 bits. The product is wider than that, so without the
    // cast a raw 0x8001 would give 0x10002 and could not match.
    wrong += scan.ranges[i] != static_cast<uint16_t>(sent.raw_ranges[i] * 2);
    wrong += scan.intensities[i] != sent.intensities[i];
  }
  EXPECT_EQ(wrong, 0u);
  // The resolution is sent in thousandths, so 100 on the simulator's side is 0.1 in the scan. The
  // contaminated angle below is compared without scaling.
  EXPECT_DOUBLE_EQ(scan.angle_resolution, sent.angle_resolution * 0.001);
  EXPECT_DOUBLE_EQ(scan.contaminated_angle, sent.contaminated_angle);
  EXPECT_EQ(scan.contaminated_level, sent.contaminated_level);
  // Both angles are fixed numbers and not taken from `sent`, so this helper fits only revolutions
  // that cover this whole span.
  EXPECT_DOUBLE_EQ(scan.start_angle, 0.0);
  EXPECT_DOUBLE_EQ(scan.end_angle, 359.9);
}

struct StreamCase {
  double hz;
  uint32_t work_mode;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StreamCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.hz << " Hz, work mode " << c.work_mode;
}

class EndToEndStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EndToEndStreaming, FramesCarryWhatWasSent) {
  const StreamCase c = GetParam();
  tavi_lidar_sim::SimulatorConfig config;
  config.work_mode = c.work_mode;
  // 900 rpm is 15 Hz, so in the 15 Hz cases the speed already fits, while the 20, 25 and 30 Hz
  // cases need start() to change it to 1200, 1500 and 1800.
  config.rpm = 900;
  auto simulator = tavi_test::startSimulator(config);
  SentRevolutions sent;
  // The hook edits the revolution in place. The comparison below relies on the observer's record
  // holding these edits, since the received frame is checked against that record.
  simulator->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    // Values at the edges of the 16-bit range: 0x4000 doubles to 0x8000, 0x8001 wraps to 2.
    revolution.raw_ranges[0] = 0x4000;
    revolution.raw_ranges[1] = 0x8001;
    revolution.contaminated_angle = 123;
    revolution.contaminated_level = 4;
  });
  // Installed before start(), so that the revolution with frame id 0 is on record too; the loop
  // below fails for any frame whose id it cannot find.
  simulator->setRevolutionObserver(
      [&](const tavi_lidar_sim::Revolution& revolution) { sent.add(revolution); });

  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ReceivedFrames received;
  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, c.hz);
  ASSERT_EQ(device->start(streams, [&](std::shared_ptr<Frame> f) { received.add(f); }), 0);
  // Checked right after start() returns, so the new speed must be in force by then: 25 Hz gives 60
  // * 25 = 1500 rpm.
  EXPECT_EQ(simulator->rpm(), static_cast<uint32_t>(60 * c.hz));

  // Three revolutions take 0.2 s at 15 Hz; five seconds is only the limit for a slow machine. More
  // than three frames may come back, and the loop checks them all.
  const auto frames = received.waitFor(3, std::chrono::seconds(5));
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(device->stop(), 0);
  for (const auto& frame : frames) {
    // Adds the frame id to each failure reported in this pass, including those from inside
    // expectFrameCarries.
    SCOPED_TRACE(frame->frameId());
    const auto revolution = sent.find(frame->frameId());
    ASSERT_TRUE(revolution.has_value());
    EXPECT_EQ(revolution->block_count, c.work_mode == 3 ? 90u : 18u);
    expectFrameCarries(frame, *revolution);
    const LidarScan scan = std::dynamic_pointer_cast<ScanFrame>(frame)->toScan();
    // These literals do not depend on the doubling formula in expectFrameCarries, and they show
    // that the hook's values really went through the device.
    EXPECT_EQ(scan.ranges[0], 0x8000);
    EXPECT_EQ(scan.ranges[1], 2);
  }
  // No revolution is lost, the first one included; consecutive revolutions
  // have consecutive frame ids.
  EXPECT_EQ(frames[0]->frameId(), 0);
  // The subtraction is done in int; the cast brings it back to 16 bits, where a step from 65535 to
  // 0 would also count as 1.
  EXPECT_EQ(static_cast<uint16_t>(frames[1]->frameId() - frames[0]->frameId()), 1);
}

INSTANTIATE_TEST_SUITE_P(RatesAndWorkModes, EndToEndStreaming,
                         ::testing::Values(StreamCase{15.0, 1}, StreamCase{20.0, 1},
                                           StreamCase{25.0, 1}, StreamCase{30.0, 1},
                                           StreamCase{15.0, 3}, StreamCase{20.0, 3},
                                           StreamCase{25.0, 3}, StreamCase{30.0, 3}),
                         [](const auto& test) {
                           // Test names may hold only letters, digits and underscores. The cast to
                           // int turns 15.0 into "15", giving "Hz15Mode1", where the double would
                           // bring in a decimal point.
                           return "Hz" + std::to_string(static_cast<int>(test.param.hz)) + "Mode" +
                                  std::to_string(test.param.work_mode);
                         });

TEST(Streaming, JoiningMidRevolutionPublishesAShorterFirstScan) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device->start(), 0);
  // Holds for the next revolution only: the second one is expected to be complete again, with 18 *
  // 200 = 3600 points.
  simulator->setStartBlock(10);  // blocks 10..18 of 200 points each
  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(simulator->emitRevolution());
  // The cast gives null for anything but a scan frame, so the ASSERTs below stop the test before
  // toScan() is called on it.
  auto first = std::dynamic_pointer_cast<ScanFrame>(device->waitForFrame(std::chrono::seconds(2)));
  auto second = std::dynamic_pointer_cast<ScanFrame>(device->waitForFrame(std::chrono::seconds(2)));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->toScan().ranges.size(), 9u * 200);
  EXPECT_EQ(second->toScan().ranges.size(), 3600u);
}

TEST(Streaming, PacketsWhileStreamingIsOffAreIgnored) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_TRUE(simulator->emitRevolution());  // never started
  // Waits until the simulator has counted the revolution, so the 300 ms below are spent on a
  // device that was actually sent data, not on one that is still waiting for it.
  ASSERT_TRUE(simulator->waitForRevolutions(1, std::chrono::seconds(2)));
  EXPECT_TRUE(device->waitForFrame(std::chrono::milliseconds(300))->isNull());
}

}  // namespace
}  // namespace tavi_lidar
