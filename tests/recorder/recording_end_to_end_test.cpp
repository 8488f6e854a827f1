// A device streaming from the simulator at 30 Hz, recorded for a few seconds
// through the public API: the independent reader accepts the file, with one
// message per revolution published while recording, carrying what was sent.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "independent_mcap_reader.h"
#include "recording_support.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

TEST(RecordingEndToEnd, ThirtyHertzForAFewSeconds) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::SentRevolutions sent;  // outlives the simulator that fills it
  auto simulator = tavi_test::startSimulator();
  simulator->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    for (size_t i = 0; i < revolution.raw_ranges.size(); i += 97) {
      revolution.raw_ranges[i] = 0;  // some returns missing
    }
  });
  sent.observe(*simulator);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  // Frame ids as the device published them (the start callback runs before
  // the observers, the recorder among them).
  std::mutex published_mutex;
  std::vector<uint16_t> published;
  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<Frame> frame) {
                            std::lock_guard<std::mutex> lock(published_mutex);
                            published.push_back(frame->frameId());
                          }),
            0);

  tavi_test::TempDir dir;
  const std::string path = dir.file("thirty_hz.mcap");
  {
    const auto publishedCount = [&] {
      std::lock_guard<std::mutex> lock(published_mutex);
      return published.size();
    };
    Recorder recorder(device, path);
    recorder.start();
    const size_t at_start = publishedCount();
    // About two and a half seconds at 30 Hz.
    ASSERT_TRUE(tavi_test::waitUntil([&] { return publishedCount() >= at_start + 75; },
                                     std::chrono::seconds(20)));
  }
  ASSERT_EQ(device->stop(), 0);

  const auto report = tavi_test::readMcapIndexed(path);
  const auto& json = report.json;
  ASSERT_TRUE(json["errors"].empty()) << json["errors"].dump(1);
  const auto& messages = json["messages"];
  ASSERT_GE(messages.size(), 60u);  // about 75
  ASSERT_EQ(report.points.size(), messages.size());

  // One message per revolution published while recording, none missing or
  // repeated: the recorded sequences are the published ids from the first
  // recorded one to the last.
  std::vector<uint16_t> recorded;
  for (const auto& message : messages) {
    recorded.push_back(static_cast<uint16_t>(message["sequence"].get<uint32_t>()));
  }
  {
    std::lock_guard<std::mutex> lock(published_mutex);
    auto first = std::find(published.begin(), published.end(), recorded.front());
    ASSERT_NE(first, published.end());
    auto last = std::find(first, published.end(), recorded.back());
    ASSERT_NE(last, published.end());
    EXPECT_EQ(std::vector<uint16_t>(first, last + 1), recorded);
  }

  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const uint32_t sequence = messages[i]["sequence"];
    EXPECT_EQ(messages[i]["stamp"], messages[i]["logTime"]);
    const auto revolution = sent.find(static_cast<uint16_t>(sequence));
    ASSERT_TRUE(revolution.has_value());
    tavi_test::expectPointsOf(report.points[i], *revolution);
  }
  EXPECT_EQ(json["chunks"][0]["compression"], "zstd");
}

}  // namespace
}  // namespace tavi_lidar
