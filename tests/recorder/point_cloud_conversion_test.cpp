// Scans to points, and the schema written with them.
#include "detail/recorder/point_cloud_conversion.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavi_lidar::detail {
namespace {

LidarScan scanOf(std::vector<uint16_t> ranges, double start_angle, double resolution) {
  LidarScan scan;
  scan.start_angle = start_angle;
  scan.angle_resolution = resolution;
  scan.intensities.resize(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Three times the index, so a point's intensity tells which ray it came from: 2700 means ray
    // 900.
    scan.intensities[i] = static_cast<uint16_t>(i * 3);
  }
  // Moved last, because the lines above still need the size and the loop bound of ranges.
  scan.ranges = std::move(ranges);
  return scan;
}

TEST(ScanToPoints, ZeroRangesLeaveNoPointAndTheRestKeepTheirOrder) {
  std::vector<uint16_t> ranges(3600, 1000);
  for (size_t i = 0; i < 100; ++i) {
    // Clears indexes 1, 37, 73 and so on up to 3565, which leaves 3600 - 100 = 3500 points of 16
    // bytes. Those below 900 come from i = 0 to 24, the last being 865, so ray 900 ends up at
    // position 875.
    ranges[i * 36 + 1] = 0;  // never index 900
  }
  const LidarScan scan = scanOf(ranges, 0.0, 0.1);
  const auto points = scanToPoints(scan);
  ASSERT_EQ(points.size(), 3500u);
  EXPECT_EQ(points.size() * sizeof(PointXYZI), 56000u);

  // Index 900 lies at 90 degrees; 25 zero ranges come before it.
  const PointXYZI& at900 = points[900 - 25];
  // A tolerance, since the cosine of 90 degrees does not come out as exactly zero in floating
  // point.
  EXPECT_NEAR(at900.x, 0.0F, 1e-6F);
  EXPECT_FLOAT_EQ(at900.y, 1.0F);
  EXPECT_FLOAT_EQ(at900.z, 0.0F);
  EXPECT_FLOAT_EQ(at900.intensity, 2700.0F);
  EXPECT_FLOAT_EQ(points.front().x, 1.0F);  // index 0 at 0 degrees
  EXPECT_FLOAT_EQ(points.front().y, 0.0F);
}

TEST(ScanToPoints, AnglesFollowStartAndResolution) {
  struct Case {
    const char* name;
    double start;
    double resolution;
    size_t index;
    uint16_t range;
    float x;
    float y;
  };
  // Expected values are range / 1000 along the angle start + index * resolution. In the last case
  // 1.414 * cos(45 degrees) is about 0.99985, which the tolerance of 1e-3 accepts as 1.
  const Case cases[] = {
      {"start angle shifts every point", 90.0, 0.1, 0, 2000, 0.0F, 2.0F},
      {"180 degrees", 0.0, 0.1, 1800, 500, -0.5F, 0.0F},
      {"negative start", -90.0, 1.0, 0, 65535, 0.0F, -65.535F},
      {"coarse resolution", 0.0, 45.0, 1, 1414, 1.0F, 1.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rays before the tested one have range 0 and give no point, so points[0] is the tested
    // ray whatever its index.
    std::vector<uint16_t> ranges(c.index + 1, 0);
    ranges[c.index] = c.range;
    const auto points = scanToPoints(scanOf(ranges, c.start, c.resolution));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points[0].x, c.x, 1e-3F);
    EXPECT_NEAR(points[0].y, c.y, 1e-3F);
  }
}

TEST(ScanToPoints, PointsThatAreNotFiniteAreLeftOut) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The ranges are valid here, so only the angle can keep these points out: sine and cosine of an
  // infinite or NaN angle are NaN.
  for (const double start : {inf, -inf, nan}) {
    EXPECT_TRUE(scanToPoints(scanOf({1000, 1000}, start, 0.1)).empty()) << start;
  }
  EXPECT_TRUE(scanToPoints(scanOf({0, 0, 0}, 0.0, 0.1)).empty());
  EXPECT_TRUE(scanToPoints(LidarScan{}).empty());
}

TEST(ScanToPoints, EachPointNamesTheRayItCameFrom) {
  struct Case {
    const char* name;
    std::vector<uint16_t> ranges;
    double resolution;
    std::vector<uint32_t> rays;
  };
  const Case cases[] = {
      {"rays without return are skipped", {0, 5, 0, 0, 7, 9}, 0.1, {1, 4, 5}},
      // Ray 2 and later lie at an infinite angle: no point, so no ray.
      {"rays at a non-finite angle are skipped", {1000, 0, 1000, 1000}, 1e308, {0}},
      {"every ray a return", {1, 2, 3}, 1.0, {0, 1, 2}},
      {"no return at all", {0, 0}, 1.0, {}},
  };
  // Filled beforehand: both are cleared, not appended to.
  std::vector<LidarPoint> points(7);
  // Seven entries are more than any case returns, so leftovers would show up as a wrong size.
  std::vector<uint32_t> rays(7, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LidarScan scan = scanOf(c.ranges, 0.0, c.resolution);
    scanToPoints(scan, points, rays);
    EXPECT_EQ(rays, c.rays);
    // The overload without rays serves as the reference: asking for the ray numbers must not
    // change the points or their order.
    const std::vector<LidarPoint> alone = scanToPoints(scan);
    ASSERT_EQ(points.size(), alone.size());
    for (size_t k = 0; k < points.size(); ++k) {
      EXPECT_EQ(points[k].x, alone[k].x);
      EXPECT_EQ(points[k].y, alone[k].y);
      // Ties each ray number to its point through the intensity set in scanOf(): ray 4 must carry
      // 12.
      EXPECT_EQ(points[k].intensity, static_cast<float>(rays[k] * 3)) << "ray " << rays[k];
    }
  }
}

TEST(PointCloudSchema, HoldsThePointCloudFileAndEveryImportDependenciesFirst) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(pointCloudFileDescriptorSet()));
  std::vector<std::string> names;
  for (const auto& file : set.file()) {
    names.push_back(file.name());
  }
  // The order matters, because a protobuf descriptor pool filled file by file accepts a file only
  // after its imports. Pose therefore follows Quaternion and Vector3, and PointCloud comes last,
  // at index 5.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "foxglove/PackedElementField.proto", "foxglove/Quaternion.proto",
                       "foxglove/Vector3.proto", "foxglove/Pose.proto",
                       "google/protobuf/timestamp.proto", "foxglove/PointCloud.proto"}));
  EXPECT_EQ(set.file(5).package(), "foxglove");
  EXPECT_EQ(set.file(5).message_type(0).name(), "PointCloud");
}

}  // namespace
}  // namespace tavi_lidar::detail
