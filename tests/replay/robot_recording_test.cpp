// A recording of a robot of two lidars through the public reader: every
// cloud names its channel and frame, the frame tree is the mounts, and each
// lidar's points are its own.

#include "support/robot_recording.h"

#include <gtest/gtest.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/robot_frames.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using tavi_lidar::RecordedPointCloud;
using tavi_lidar::RecordingReader;

// Writes one recording of a two-lidar robot for the whole suite, and each test opens it with
// readers of its own. One test reads a channel at a time to its end and holds the ids, frames and
// mean point positions against the robot's description. The other stops part way through a
// channel, asks for the frame transforms, and then checks that reading goes on from the same
// place.
constexpr size_t kRevolutions = 6;

class RobotRecording : public ::testing::Test {
 protected:
  // Runs once, before the first test. The process id in the directory name keeps test processes
  // running at the same time from overwriting each other's recording.
  static void SetUpTestSuite() {
    dir_ = (std::filesystem::temp_directory_path() /
            ("tavi_robot_recording_" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/robot.mcap";
    tavi_test::writeTwoLidarRecording(path_, kRevolutions);
  }
  static void TearDownTestSuite() {
    // Takes the error_code overload, so a directory that cannot be removed does not throw out of
    // the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Static because gtest makes a new fixture object for each test, while the recording is written
  // once.
  static std::string dir_;
  static std::string path_;
};
std::string RobotRecording::dir_;
std::string RobotRecording::path_;

TEST_F(RobotRecording, EachCloudNamesItsChannelAndFrameAndHoldsItsOwnLidarsPoints) {
  ASSERT_FALSE(HasFatalFailure());
  RecordingReader reader(path_);
  std::map<std::string, uint16_t> point_cloud_topics;
  for (const auto& channel : reader.channels()) {
    if (channel.is_point_cloud) {
      point_cloud_topics[channel.topic] = channel.id;
    }
  }
  ASSERT_EQ(point_cloud_topics.size(), 2U);
  for (const tavi_test::RobotLidar& lidar : tavi_test::twoLidarRobot()) {
    SCOPED_TRACE(lidar.name);
    // Checked before the lookups below, because operator[] on a missing topic would insert id 0
    // and compare against that.
    ASSERT_EQ(point_cloud_topics.count(lidar.topic), 1U);
    EXPECT_EQ(reader.selectPointCloudChannel(lidar.topic).id, point_cloud_topics[lidar.topic]);
    RecordedPointCloud cloud;
    size_t clouds = 0;
    while (reader.next(cloud)) {
      ++clouds;
      EXPECT_EQ(cloud.channel_id, point_cloud_topics[lidar.topic]);
      EXPECT_EQ(cloud.topic, lidar.topic);
      EXPECT_EQ(cloud.frame_id, lidar.frame_id);
      // The wall, in the lidar's own frame (the mount is the transform's).
      ASSERT_FALSE(cloud.points.empty());
      double sx = 0.0;
      double sy = 0.0;
      for (const auto& p : cloud.points) {
        sx += p.x;
        sy += p.y;
      }
      const auto n = static_cast<double>(cloud.points.size());
      // The mean shifts if points of the other lidar are mixed in. The non-empty check above keeps
      // n from being zero.
      EXPECT_NEAR(sx / n, lidar.localX(), 0.02);
      EXPECT_NEAR(sy / n, lidar.localY(), 0.02);
    }
    EXPECT_GE(clouds, kRevolutions);
    EXPECT_LE(clouds, kRevolutions + 1);
  }
  // Rewinding a channel starts it again; the other one is unaffected.
  const auto& first = reader.selectPointCloudChannel("");
  RecordedPointCloud cloud;
  // The loop read both channels to their end, so a cloud here shows that selecting went back to
  // the start.
  ASSERT_TRUE(reader.next(cloud));
  EXPECT_EQ(cloud.topic, first.topic);
}

TEST_F(RobotRecording, FrameTreeIsTheMountsAndLeavesIterationWhereItWas) {
  ASSERT_FALSE(HasFatalFailure());
  RecordingReader reader(path_);
  const auto& lidars = tavi_test::twoLidarRobot();
  reader.selectPointCloudChannel(lidars[1].topic);
  RecordedPointCloud cloud;
  ASSERT_TRUE(reader.next(cloud));
  // A separate reader that does not ask for transforms supplies the expected sequence: its second
  // next() overwrites the first cloud.
  const uint32_t second_sequence_expected = [&] {
    RecordingReader other(path_);
    other.selectPointCloudChannel(lidars[1].topic);
    RecordedPointCloud c;
    other.next(c);
    other.next(c);
    return c.sequence;
  }();

  const auto transforms = reader.frameTransforms();
  ASSERT_EQ(transforms.size(), lidars.size());
  for (size_t i = 0; i < lidars.size(); ++i) {
    SCOPED_TRACE(lidars[i].name);
    const auto& t = transforms[i];
    EXPECT_EQ(t.parent_frame, tavi_lidar::kDefaultBaseFrame);
    EXPECT_EQ(t.child_frame, lidars[i].frame_id);
    EXPECT_DOUBLE_EQ(t.x, lidars[i].mount.x);
    EXPECT_DOUBLE_EQ(t.y, lidars[i].mount.y);
    EXPECT_DOUBLE_EQ(t.z, lidars[i].mount.z);
    // A turn about z by yaw: (0, 0, sin(yaw / 2), cos(yaw / 2)).
    EXPECT_NEAR(t.rotation.x, 0.0, 1e-12);
    EXPECT_NEAR(t.rotation.y, 0.0, 1e-12);
    // A yaw of pi / 2 gives z = w = sin(pi / 4), about 0.7071. The negated quaternion is the same
    // turn but would fail here.
    EXPECT_NEAR(t.rotation.z, std::sin(lidars[i].mount.yaw / 2), 1e-12);
    EXPECT_NEAR(t.rotation.w, std::cos(lidars[i].mount.yaw / 2), 1e-12);
    EXPECT_GT(t.log_time_ns, 0U);
  }
  ASSERT_TRUE(reader.next(cloud));
  EXPECT_EQ(cloud.sequence, second_sequence_expected);
  EXPECT_EQ(cloud.topic, lidars[1].topic);
}

}  // namespace
