// Publication of frames: queue, start callback and observers.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <thread>

#include "detail/device/device_impl.h"
#include "support/sim_device.h"

namespace tavi_lidar::detail {
namespace {

// The tests call the device's publishing method directly, so frames appear exactly when a test
// asks for them. The simulator is there to connect to; with manual pacing and no emitted
// revolution it adds no frames of its own.
class FrameDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator_ = tavi_test::startSimulator(config);
    device_ = std::make_unique<DeviceImpl>(tavi_test::simulatorDeviceConfig(*simulator_));
  }

  // The id also serves as the timestamp in nanoseconds. The scan size in the metadata is kept
  // equal to the length of both vectors. Callbacks run inside this call, so a test can check their
  // effects as soon as it returns.
  void publish(int frame_id, size_t points = 2) {
    LaserScanMeta meta;
    meta.scan_size = points;
    const std::vector<uint16_t> ranges(points, 1000);
    const std::vector<uint16_t> intensities(points, 5);
    device_->publishScanFrame(frame_id, std::chrono::nanoseconds(frame_id), meta, ranges,
                              intensities);
  }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::unique_ptr<DeviceImpl> device_;
};

TEST_F(FrameDelivery, QueueKeepsTheTenNewestFrames) {
  // Twelve frames go into a queue that holds ten, so 1 and 2 are dropped and 3 to 12 come out,
  // oldest first.
  for (int id = 1; id <= 12; ++id) {
    publish(id);
  }
  for (int expected = 3; expected <= 12; ++expected) {
    // A timeout of zero only polls: it takes a queued frame or returns a null frame at once.
    auto frame = device_->waitForFrame(std::chrono::milliseconds(0));
    ASSERT_FALSE(frame->isNull());
    EXPECT_EQ(frame->frameId(), expected);
  }
  EXPECT_TRUE(device_->waitForFrame(std::chrono::milliseconds(0))->isNull());
}

TEST_F(FrameDelivery, EmptyQueueTimesOutWithANullFrame) {
  auto frame = device_->waitForFrame(std::chrono::milliseconds(100));
  // A timeout is reported by a valid pointer to a frame whose isNull() is true, so callers can
  // test the frame without checking the pointer first.
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isNull());

  // A frame published during the wait is returned.
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    publish(77);
  });
  // Returns when frame 77 arrives, after about 50 ms; the five seconds are only an upper limit.
  frame = device_->waitForFrame(std::chrono::seconds(5));
  publisher.join();
  EXPECT_EQ(frame->frameId(), 77);
}

TEST_F(FrameDelivery, StartCallbackThenObserversInIdOrder) {
  std::vector<std::string> calls;
  device_->registerFrameObserver(7, [&](std::shared_ptr<Frame>) { calls.push_back("7"); });
  device_->registerFrameObserver(3, [&](std::shared_ptr<Frame>) { calls.push_back("3"); });
  device_->registerFrameObserver(5, [&](std::shared_ptr<Frame>) { calls.push_back("5-old"); });
  // A second registration under the same id replaces the first, so "5-old" must not show up in the
  // list below.
  device_->registerFrameObserver(5, [&](std::shared_ptr<Frame>) { calls.push_back("5"); });
  auto streams = std::make_shared<StreamConfig>();
  ASSERT_EQ(device_->start(streams, [&](std::shared_ptr<Frame>) { calls.push_back("start"); }), 0);
  publish(1);
  // `calls` has no lock. That works because publish() runs the callbacks on this thread and the
  // started device receives no scan data from the manually paced simulator.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "3", "5", "7"}));

  calls.clear();
  device_->unregisterFrameObserver(5);
  device_->unregisterFrameObserver(5);             // harmless
  ASSERT_EQ(device_->start(streams, nullptr), 0);  // an empty callback clears the slot
  publish(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"3", "7"}));
}

TEST_F(FrameDelivery, ObserverMayChangeRegistrationsFromInsideACallback) {
  int self_calls = 0;
  int late_calls = 0;
  device_->registerFrameObserver(1, [&](std::shared_ptr<Frame>) {
    ++self_calls;
    // Removes the observer whose call is still running, so the removal must not wait for that call
    // to end, or the thread would wait for itself.
    device_->unregisterFrameObserver(1);
    device_->registerFrameObserver(9, [&](std::shared_ptr<Frame>) { ++late_calls; });
  });
  publish(1);
  publish(2);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(late_calls, 1);  // registered during frame 1, called from frame 2 on
}

TEST_F(FrameDelivery, ThrowingCallbackEndsThePublication) {
  int later = 0;
  device_->registerFrameObserver(
      1, [](std::shared_ptr<Frame>) { throw std::runtime_error("observer failed"); });
  device_->registerFrameObserver(2, [&](std::shared_ptr<Frame>) { ++later; });
  // The exception passes through the publishing call to its caller. Observer 2 comes after
  // observer 1 in id order and is therefore not reached.
  EXPECT_THROW(publish(1), std::runtime_error);
  EXPECT_EQ(later, 0);
  // The frame was queued before the callbacks ran, and the queue is usable.
  EXPECT_EQ(device_->waitForFrame(std::chrono::milliseconds(0))->frameId(), 1);
}

TEST_F(FrameDelivery, RegistrationRacesWithPublication) {
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  std::thread registrar([&] {
    for (uint32_t i = 0; i < 2000; ++i) {
      device_->registerFrameObserver(i % 8, [&](std::shared_ptr<Frame>) { ++received; });
      // Removes the id registered five steps earlier: id 0 is set at i = 0 and removed at i = 5,
      // as (5 + 3) % 8 = 0. Once running, five observers stay registered after each step, so
      // publications meet a changing but non-empty set.
      device_->unregisterFrameObserver((i + 3) % 8);
    }
    done = true;
  });
  int published = 0;
  // The limit ends the loop even if the registrar thread is slow. `received` is not checked,
  // because its value depends on how the two threads interleave.
  while (!done && published < 100000) {
    publish(published++);
  }
  registrar.join();
  EXPECT_GT(published, 0);
}

}  // namespace
}  // namespace tavi_lidar::detail
