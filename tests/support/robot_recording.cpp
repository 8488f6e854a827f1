/*
 * Builds a recording of two simulated lidars whose walls lie at positions that can be computed in
 * advance. One function describes the robot, and the pose methods turn each description into the
 * wall's expected middle. The writer starts a simulator and a device per description, paints the
 * wall into every revolution, and drives the lidars in lockstep while a recorder observes the
 * devices.
 */
#include "support/robot_recording.h"

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/robot_frames.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <cmath>
#include <memory>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

double middleAngle(const RobotLidar& lidar) {
  // Dividing by 2.0 keeps the half step: 3500 and 3599 give 3549.5, so 354.95 degrees, before the
  // conversion to radians.
  return static_cast<double>(lidar.first_index + lidar.last_index) / 2.0 * 0.1 * kPi / 180.0;
}

}  // namespace

double RobotLidar::localX() const {
  return range_mm / 1000.0 * std::cos(middleAngle(*this));
}
double RobotLidar::localY() const {
  return range_mm / 1000.0 * std::sin(middleAngle(*this));
}
// The mounts below turn about z only.
double RobotLidar::robotX() const {
  // Rotates the local point by the yaw, then adds the mount offset. For the rear lidar the wall's
  // middle is at 90 degrees, locally (0, 1.5); a yaw of pi turns that to (0, -1.5), and the mount
  // at (-0.7, 0.4) puts it at (-0.7, -1.1).
  return mount.x + std::cos(mount.yaw) * localX() - std::sin(mount.yaw) * localY();
}
double RobotLidar::robotY() const {
  return mount.y + std::sin(mount.yaw) * localX() + std::cos(mount.yaw) * localY();
}

std::vector<RobotLidar> twoLidarRobot() {
  RobotLidar front;
  front.name = "front";
  front.frame_id = tavi_lidar::lidarFrameId("front");
  front.topic = tavi_lidar::lidarPointsTopic("front");
  front.mount.x = 0.8;
  front.mount.z = 0.2;
  front.mount.yaw = kPi / 2;
  front.first_index = 3500;  // 350 .. 360 degrees: just right of its forward
  front.last_index = 3599;
  front.range_mm = 1500;
  RobotLidar rear;
  rear.name = "rear-left";
  rear.frame_id = tavi_lidar::lidarFrameId("rear-left", "rear_left_lidar");
  rear.topic = tavi_lidar::lidarPointsTopic("rear-left");
  rear.mount.x = -0.7;
  rear.mount.y = 0.4;
  rear.mount.z = 0.1;
  rear.mount.yaw = kPi;
  rear.first_index = 850;  // 85 .. 95 degrees: to its left
  rear.last_index = 950;
  rear.range_mm = 1500;
  return {front, rear};
}

void writeTwoLidarRecording(const std::string& path, size_t revolutions) {
  const std::vector<RobotLidar> robot = twoLidarRobot();
  // Held by unique_ptr because the atomic cannot be moved and the frame callback keeps a raw
  // pointer to it, which must stay valid as the vector grows.
  struct Live {
    std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator;
    std::shared_ptr<tavi_lidar::Device> device;
    std::atomic<size_t> published{0};
  };
  std::vector<std::unique_ptr<Live>> lidars;
  std::vector<tavi_lidar::RecordedLidar> recorded;
  std::vector<tavi_lidar::DeviceFrame> frames;
  for (const RobotLidar& lidar : robot) {
    auto live = std::make_unique<Live>();
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    live->simulator = startSimulator(config);
    live->simulator->setRevolutionHook([lidar](tavi_lidar_sim::Revolution& revolution) {
      for (size_t i = 0; i < revolution.raw_ranges.size(); ++i) {
        const bool wall = i >= lidar.first_index && i <= lidar.last_index;
        // Raw ranges count 2 mm steps, so 1500 mm is sent as 750; an odd range_mm would lose a
        // millimetre.
        revolution.raw_ranges[i] = wall ? static_cast<uint16_t>(lidar.range_mm / 2) : 0;
        if (i < revolution.intensities.size()) {
          revolution.intensities[i] = wall ? 200 : 0;
        }
      }
    });
    live->device =
        tavi_lidar::DeviceFactory::create(simulatorDeviceConfig(*live->simulator, lidar.name));
    recorded.push_back({live->device, lidar.topic, lidar.frame_id});
    // The same frame_id goes to the recorded channel and to the mount transform, which lets a
    // reader match the points to their mount.
    frames.push_back({lidar.name, lidar.frame_id, lidar.mount});
    lidars.push_back(std::move(live));
  }
  tavi_lidar::RecorderOptions options;
  options.transforms = tavi_lidar::mountTransforms(frames);
  {
    // The inner block destroys the recorder while the devices are still running; they are stopped
    // only afterwards.
    tavi_lidar::Recorder recorder(recorded, path, options);
    recorder.start();
    for (auto& live : lidars) {
      auto streams = std::make_shared<tavi_lidar::StreamConfig>();
      streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
      Live* counted = live.get();
      ASSERT_EQ(
          live->device->start(
              streams, [counted](std::shared_ptr<tavi_lidar::Frame>) { ++counted->published; }),
          0);
    }
    // One more than asked: the start callback runs before the recorder's
    // observer, so the last one published may not be queued yet.
    for (size_t n = 1; n <= revolutions + 1; ++n) {
      for (auto& live : lidars) {
        ASSERT_TRUE(live->simulator->emitRevolution());
        // Waiting for each lidar's n-th frame before emitting again keeps at most one revolution
        // in flight.
        ASSERT_TRUE(
            waitUntil([&] { return live->published.load() >= n; }, std::chrono::seconds(10)))
            << "revolution " << n << " did not arrive";
      }
    }
  }
  for (auto& live : lidars) {
    live->device->stop();
  }
}

}  // namespace tavi_test
