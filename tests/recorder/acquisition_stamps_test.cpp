// Two recorders of one device whose lidar clock drifts: the one asked for
// acquisition stamps writes each point cloud's timestamp and publish time as
// the frame's acquisition time (near the simulator's first ray) and its log
// time as the time of the write; Recorder(device, path) writes the time of
// the write throughout, as it always did.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "independent_mcap_reader.h"
#include "recording_support.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

int64_t integer(const nlohmann::json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<int64_t>();
}

TEST(RecordingAcquisitionStamps, AcquisitionStampsOnlyWhereAskedFor) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_lidar_sim::SimulatorConfig sim;
  sim.rpm = 1800;
  sim.clock.start = 0xFFFFFFFFU - 1'000'000;
  sim.clock.drift_ppm = -100.0;
  auto simulator = tavi_test::startSimulator(sim);
  std::mutex mutex;
  std::map<uint16_t, int64_t> first_rays;    // by frame id, from the simulator
  std::map<uint16_t, int64_t> acquisitions;  // by frame id, from the device
  simulator->setRevolutionObserver([&](const tavi_lidar_sim::Revolution& revolution) {
    std::lock_guard<std::mutex> lock(mutex);
    first_rays[revolution.frame_id] = revolution.first_ray_ns;
  });
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<Frame> frame) {
                            std::lock_guard<std::mutex> lock(mutex);
                            acquisitions[frame->frameId()] = frame->acquisitionTime().count();
                          }),
            0);
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return acquisitions.size();
  };
  // Past the clock model's learning.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return count() >= 40; }, std::chrono::seconds(20)));

  tavi_test::TempDir dir;
  const std::string write_path = dir.file("write_time.mcap");
  const std::string acquisition_path = dir.file("acquisition_time.mcap");
  {
    Recorder write_time(device, write_path);
    Recorder acquisition_time(device, acquisition_path, RecorderStamps::ACQUISITION_TIME);
    write_time.start();
    acquisition_time.start();
    const size_t at_start = count();
    ASSERT_TRUE(
        tavi_test::waitUntil([&] { return count() >= at_start + 45; }, std::chrono::seconds(20)));
  }
  ASSERT_EQ(device->stop(), 0);

  // One block at 1800 rpm is 1.85 ms: a stamp a block (or a period) off is caught.
  constexpr int64_t kBoundNs = 1'000'000;
  std::lock_guard<std::mutex> lock(mutex);
  for (const bool acquisition : {false, true}) {
    SCOPED_TRACE(acquisition ? "acquisition stamps" : "write time");
    const auto report = tavi_test::readMcapIndexed(acquisition ? acquisition_path : write_path);
    ASSERT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump(1);
    const auto& messages = report.json["messages"];
    ASSERT_GE(messages.size(), 30U);
    size_t close = 0;
    for (const auto& message : messages) {
      const auto frame_id = static_cast<uint16_t>(message["sequence"].get<uint32_t>());
      const int64_t stamp = integer(message["stamp"]);
      const int64_t log_time = integer(message["logTime"]);
      const int64_t publish_time = integer(message["publishTime"]);
      ASSERT_EQ(acquisitions.count(frame_id), 1U) << frame_id;
      const int64_t acquired = acquisitions.at(frame_id);
      EXPECT_EQ(stamp, publish_time);
      EXPECT_GT(log_time, acquired) << "written before it was measured";
      if (acquisition) {
        EXPECT_EQ(stamp, acquired);
        ASSERT_EQ(first_rays.count(frame_id), 1U);
        close += std::llabs(acquired - first_rays.at(frame_id)) <= kBoundNs ? 1U : 0U;
      } else {
        EXPECT_EQ(stamp, log_time);
      }
    }
    if (acquisition) {
      // All but a few held up by the machine's load.
      EXPECT_GE(close * 10, messages.size() * 9);
    }
  }
}

}  // namespace
}  // namespace tavi_lidar
