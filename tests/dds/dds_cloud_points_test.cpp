// The PointCloud2 the publisher builds from a revolution, without DDS: each
// point's time after the stamp is its ray's share of the period.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "scan_message.h"

namespace tavi_lidar::dds_detail {
namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

TEST(DdsCloudPoints, RayOffsetsAreTheirShareOfThePeriodAndSaturate) {
  struct Case {
    const char* name;
    uint32_t ray;
    uint32_t rays;
    int64_t period_ns;
    uint32_t offset_ns;
  };
  const Case cases[] = {
      {"the first ray is the stamp", 0, 3600, 66'666'666, 0},
      {"ray 1 of 3600 at 15 Hz", 1, 3600, 66'666'666, 18'518},
      {"the last ray, less than a period", 3599, 3600, 66'666'666, 66'648'147},
      {"no period measured", 1800, 3600, 0, 0},
      {"a negative period", 1800, 3600, -5, 0},
      {"no rays", 0, 0, 66'666'666, 0},
      {"a 10 s period: early rays fit", 1, 3600, 10'000'000'000, 2'777'777},
      {"a 10 s period: late rays saturate", 3599, 3600, 10'000'000'000, kMax},
      {"the largest period, no overflow", kMax - 1, kMax, std::numeric_limits<int64_t>::max(),
       kMax},
      {"the largest period over many rays", 1, kMax, std::numeric_limits<int64_t>::max(),
       2'147'483'648},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rayOffsetNs(c.ray, c.rays, c.period_ns), c.offset_ns);
  }
}

TEST(DdsCloudPoints, PointsAreTwentyBytesWithTheTimeOfTheirRay) {
  LidarScan scan;
  scan.angle_resolution = 0.1;
  scan.ranges.assign(3600, 1000);
  scan.intensities.assign(3600, 7);
  scan.ranges[0] = 0;     // no point, and the next one keeps its ray's time
  scan.ranges[3599] = 0;  // the last point is ray 3598
  ScanTiming timing;
  timing.stamp_ns = 1'700'000'000'123'456'789;
  timing.scan_period_ns = 36'000'000;  // 10 us a ray
  PointCloudBuilder builder;
  const sensor_msgs_msg_dds__PointCloud2_& cloud = builder.build(scan, "laser", timing);
  EXPECT_EQ(cloud.header.stamp.sec, 1'700'000'000);
  EXPECT_EQ(cloud.header.stamp.nanosec, 123'456'789u);
  ASSERT_EQ(cloud.width, 3598u);
  EXPECT_EQ(cloud.point_step, 20u);
  EXPECT_EQ(cloud.row_step, 20u * 3598);
  ASSERT_EQ(cloud.data._length, 20u * 3598);
  ASSERT_EQ(cloud.fields._length, 5u);
  EXPECT_STREQ(cloud.fields._buffer[4].name, "t");
  EXPECT_EQ(cloud.fields._buffer[4].offset, 16u);
  EXPECT_EQ(cloud.fields._buffer[4].datatype, 6);
  EXPECT_EQ(cloud.fields._buffer[4].count, 1u);
  const auto t = [&](size_t k) {
    uint32_t value = 0;
    std::memcpy(&value, cloud.data._buffer + k * 20 + 16, 4);
    return value;
  };
  EXPECT_EQ(t(0), 10'000u);
  EXPECT_EQ(t(1), 20'000u);
  EXPECT_EQ(t(3597), 35'980'000u);
  float x = 0.0F;
  std::memcpy(&x, cloud.data._buffer + 20, 4);  // ray 2 at 0.2 degrees
  EXPECT_NEAR(x, 0.99999, 1e-5);

  // Built again for another revolution, the buffers are reused and rewritten.
  scan.ranges.assign(10, 1000);
  timing.scan_period_ns = 1000;
  const sensor_msgs_msg_dds__PointCloud2_& again = builder.build(scan, "laser", timing);
  ASSERT_EQ(again.width, 10u);
  EXPECT_EQ(t(9), 900u);
}

}  // namespace
}  // namespace tavi_lidar::dds_detail
