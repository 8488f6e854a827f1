#pragma once

// A recording of a robot of two lidars, made in-process the way
// `tavi-lidar record --manager` makes one: each lidar on its own channel
// (lidarPointsTopic, lidarFrameId) and their mounts as one transforms
// message. Each lidar sees one small wall at a known place in its own frame,
// so a reader can tell where its points belong.

#include <tavi_lidar/mount_pose.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tavi_test {

struct RobotLidar {
  std::string name;
  std::string frame_id;
  std::string topic;
  tavi_lidar::MountPose mount;
  // The wall: returns from first_index to last_index (0.1 degree each,
  // angles counter-clockwise from the lidar's forward) at range_mm.
  size_t first_index = 0;
  size_t last_index = 0;
  uint16_t range_mm = 0;
  // The wall's middle in the lidar's frame and in the robot's, metres.
  double localX() const;
  double localY() const;
  double robotX() const;
  double robotY() const;
};

// front: 0.8 m ahead, turned to face left; rear-left (frame
// "rear_left_lidar"): 0.7 m behind and 0.4 m left, turned to face backwards.
std::vector<RobotLidar> twoLidarRobot();

// Writes `revolutions` revolutions (at least; one more may land) of each
// lidar of twoLidarRobot() to `path`, paced by hand. Fails the calling test
// (gtest assertions) when a simulator or the recording does not come up.
void writeTwoLidarRecording(const std::string& path, size_t revolutions);

}  // namespace tavi_test
