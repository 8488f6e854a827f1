// Frame fan-out: the bounded queue, the start callback, the observers, and
// when a removed callback is guaranteed to be done.
#include "detail/frame/frame_dispatcher.h"

#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detail/frame/scan_frame_impl.h"
#include "support/wait_until.h"

namespace tavi_lidar::detail {
namespace {

std::shared_ptr<Frame> scanFrame(int frame_id) {
  auto impl = std::make_unique<ScanFrameImpl>(8);
  impl->setFrameId(static_cast<uint16_t>(frame_id));
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setRanges({1000, 1000});
  impl->setIntensities({5, 5});
  return std::make_shared<ScanFrame>(std::move(impl));
}

TEST(FrameDispatcher, QueueKeepsTheTenNewestFrames) {
  FrameDispatcher dispatcher;
  for (int id = 1; id <= 12; ++id) {
    dispatcher.publish(scanFrame(id));
  }
  for (int expected = 3; expected <= 12; ++expected) {
    auto frame = dispatcher.waitForFrame(std::chrono::milliseconds(0));
    ASSERT_FALSE(frame->isNull());
    EXPECT_EQ(frame->frameId(), expected);
  }
  EXPECT_TRUE(dispatcher.waitForFrame(std::chrono::milliseconds(0))->isNull());
}

TEST(FrameDispatcher, EmptyQueueTimesOutWithANullFrame) {
  FrameDispatcher dispatcher;
  auto frame = dispatcher.waitForFrame(std::chrono::milliseconds(100));
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isNull());

  // A frame published during the wait is returned.
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dispatcher.publish(scanFrame(77));
  });
  frame = dispatcher.waitForFrame(std::chrono::seconds(5));
  publisher.join();
  EXPECT_EQ(frame->frameId(), 77);
}

TEST(FrameDispatcher, StartCallbackThenObserversInIdOrder) {
  FrameDispatcher dispatcher;
  std::vector<std::string> calls;
  dispatcher.registerObserver(7, [&](std::shared_ptr<Frame>) { calls.push_back("7"); });
  dispatcher.registerObserver(3, [&](std::shared_ptr<Frame>) { calls.push_back("3"); });
  dispatcher.registerObserver(5, [&](std::shared_ptr<Frame>) { calls.push_back("5-old"); });
  dispatcher.registerObserver(5, [&](std::shared_ptr<Frame>) { calls.push_back("5"); });
  dispatcher.setStartCallback([&](std::shared_ptr<Frame>) { calls.push_back("start"); });
  dispatcher.publish(scanFrame(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "3", "5", "7"}));

  calls.clear();
  dispatcher.unregisterObserver(5);
  dispatcher.unregisterObserver(5);      // harmless
  dispatcher.setStartCallback(nullptr);  // an empty callback clears the slot
  dispatcher.publish(scanFrame(2));
  EXPECT_EQ(calls, (std::vector<std::string>{"3", "7"}));
}

TEST(FrameDispatcher, CallbacksMayChangeRegistrationsFromInside) {
  FrameDispatcher dispatcher;
  int self_calls = 0;
  int late_calls = 0;
  int start_calls = 0;
  dispatcher.registerObserver(1, [&](std::shared_ptr<Frame>) {
    ++self_calls;
    dispatcher.unregisterObserver(1);
    dispatcher.registerObserver(9, [&](std::shared_ptr<Frame>) { ++late_calls; });
  });
  dispatcher.setStartCallback([&](std::shared_ptr<Frame>) {
    ++start_calls;
    dispatcher.setStartCallback(nullptr);
  });
  dispatcher.publish(scanFrame(1));
  dispatcher.publish(scanFrame(2));
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(start_calls, 1);
  EXPECT_EQ(late_calls, 1);  // registered during frame 1, called from frame 2 on
}

TEST(FrameDispatcher, ThrowingCallbackEndsThePublication) {
  FrameDispatcher dispatcher;
  int later = 0;
  dispatcher.registerObserver(
      1, [](std::shared_ptr<Frame>) { throw std::runtime_error("observer failed"); });
  dispatcher.registerObserver(2, [&](std::shared_ptr<Frame>) { ++later; });
  EXPECT_THROW(dispatcher.publish(scanFrame(1)), std::runtime_error);
  EXPECT_EQ(later, 0);
  // The frame was queued before the callbacks ran, and the dispatcher is usable.
  EXPECT_EQ(dispatcher.waitForFrame(std::chrono::milliseconds(0))->frameId(), 1);
  dispatcher.unregisterObserver(1);
  dispatcher.publish(scanFrame(2));
  EXPECT_EQ(later, 1);
}

// State a callback uses, freed by the test as soon as the callback is removed.
struct CallbackState {
  std::atomic<int> calls{0};
  std::vector<int> scratch = std::vector<int>(64, 1);
};

// Frames keep flowing on a publisher thread while the main thread installs a
// callback, waits until it has run, removes it and frees its state at once.
// A callback still running (or called again) after the removal returned
// touches freed memory, which AddressSanitizer reports.
class RemovalWhileFramesFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_ = std::thread([this] {
      for (int id = 0; id < 2'000'000 && !done_; ++id) {
        dispatcher_.publish(scanFrame(id));
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    done_ = true;
    publisher_.join();
  }

  static FrameDispatcher::Callback using_(CallbackState* state) {
    return [state](std::shared_ptr<Frame>) {
      state->scratch[static_cast<size_t>(state->calls.load()) % 64] += 1;
      ++state->calls;
    };
  }

  FrameDispatcher dispatcher_;
  std::atomic<bool> done_{false};
  std::thread publisher_;
};

TEST_F(RemovalWhileFramesFlow, UnregisteredObserverIsDone) {
  for (int round = 0; round < 300; ++round) {
    auto state = std::make_unique<CallbackState>();
    dispatcher_.registerObserver(4, using_(state.get()));
    ASSERT_TRUE(tavi_test::waitUntil([&] { return state->calls > 0; })) << "round " << round;
    dispatcher_.unregisterObserver(4);
    const int calls = state->calls;
    std::this_thread::yield();
    EXPECT_EQ(state->calls, calls) << "called after its removal, round " << round;
    state.reset();
  }
}

TEST_F(RemovalWhileFramesFlow, ReplacedCallbacksAreDone) {
  for (int round = 0; round < 300; ++round) {
    auto start_state = std::make_unique<CallbackState>();
    auto observer_state = std::make_unique<CallbackState>();
    dispatcher_.setStartCallback(using_(start_state.get()));
    dispatcher_.registerObserver(2, using_(observer_state.get()));
    ASSERT_TRUE(
        tavi_test::waitUntil([&] { return start_state->calls > 0 && observer_state->calls > 0; }));
    dispatcher_.setStartCallback(nullptr);
    start_state.reset();
    dispatcher_.registerObserver(2, [](std::shared_ptr<Frame>) {});  // replaces
    observer_state.reset();
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
