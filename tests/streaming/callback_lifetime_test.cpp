// A device's frame callbacks, once removed, are done: the host may free what
// they use as soon as the removal returns, while frames keep flowing.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

// What a callback uses; freed right after the callback is removed. A call
// after that is a use after free (AddressSanitizer) or a race
// (ThreadSanitizer).
struct HostState {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};  // callbacks inside their body now
  std::vector<uint16_t> first_ranges = std::vector<uint16_t>(16);
};

FrameCallback using_(HostState* state) {
  return [state](std::shared_ptr<Frame> frame) {
    ++state->running;
    const auto scan = std::dynamic_pointer_cast<ScanFrame>(frame)->toScan();
    for (size_t i = 0; i < state->first_ranges.size() && i < scan.ranges.size(); ++i) {
      state->first_ranges[i] = scan.ranges[i];
    }
    ++state->calls;
    --state->running;
  };
}

class CallbackLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator_ = tavi_test::startSimulator(config);
    device_ = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator_));
    ASSERT_EQ(device_->start(), 0);
    tavi_lidar_sim::BlastOptions blast;  // frames flow until the test ends
    blast.duration = std::chrono::seconds(60);
    blast.rate_hz = 2000;
    ASSERT_TRUE(simulator_->startBlast(blast));
  }
  void TearDown() override { simulator_->stopBlast(); }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::shared_ptr<Device> device_;
};

TEST_F(CallbackLifetime, UnregisteredObserverIsDoneWhenTheCallReturns) {
  for (int round = 0; round < 100; ++round) {
    auto state = std::make_unique<HostState>();
    device_->registerFrameObserver(11, using_(state.get()));
    ASSERT_TRUE(tavi_test::waitUntil([&] { return state->calls > 0; })) << "round " << round;
    device_->unregisterFrameObserver(11);
    state.reset();
  }
}

TEST_F(CallbackLifetime, ReplacedStartCallbackIsDoneWhenStartReturns) {
  auto streams = std::make_shared<StreamConfig>();
  for (int round = 0; round < 30; ++round) {
    auto state = std::make_unique<HostState>();
    ASSERT_EQ(device_->start(streams, using_(state.get())), 0);
    ASSERT_TRUE(tavi_test::waitUntil([&] { return state->calls > 0; })) << "round " << round;
    auto next = std::make_unique<HostState>();
    ASSERT_EQ(device_->start(streams, using_(next.get())), 0);
    state.reset();
    ASSERT_EQ(device_->start(streams, nullptr), 0);
    next.reset();
  }
}

TEST_F(CallbackLifetime, NoCallbackRunsOnceStopReturns) {
  auto streams = std::make_shared<StreamConfig>();
  for (int round = 0; round < 20; ++round) {
    auto state = std::make_unique<HostState>();
    ASSERT_EQ(device_->start(streams, using_(state.get())), 0);
    device_->registerFrameObserver(3, using_(state.get()));
    ASSERT_TRUE(tavi_test::waitUntil([&] { return state->calls > 0; })) << "round " << round;
    ASSERT_EQ(device_->stop(), 0);
    // A revolution completed just before the stream was switched off has
    // been delivered in full: no callback is half-way through.
    EXPECT_EQ(state->running, 0) << "round " << round;
    const int calls = state->calls;
    // Packets still arrive, but none is assembled, so no callback runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state->calls, calls) << "round " << round;
    // The callbacks stay installed for a restart; free the state only once
    // they are gone.
    device_->unregisterFrameObserver(3);
    ASSERT_EQ(device_->start(streams, nullptr), 0);
    state.reset();
  }
}

TEST_F(CallbackLifetime, ACallbackMayRemoveItselfAndOthers) {
  std::atomic<int> calls{0};
  std::atomic<bool> removed{false};
  device_->registerFrameObserver(2, [](std::shared_ptr<Frame>) {});
  device_->registerFrameObserver(1, [&](std::shared_ptr<Frame>) {
    ++calls;
    device_->unregisterFrameObserver(2);
    device_->unregisterFrameObserver(1);  // itself: effective from the next frame
    removed = true;
  });
  ASSERT_TRUE(tavi_test::waitUntil([&] { return removed.load(); }));
  // Later frames flow without it.
  const auto later = device_->waitForFrame(std::chrono::seconds(2));
  EXPECT_FALSE(later->isNull());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavi_lidar
