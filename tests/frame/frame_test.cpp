/*
 * Checks that frames hand back the metadata and samples their implementations were given, and what
 * happens when a frame has no implementation or receives metadata from another kind of frame. Two
 * builders fill an implementation object and move it into a shared frame, and the tests read it
 * back through the public accessors or by converting to a scan or point cloud. Later tests drive
 * the implementation classes directly, down to the checks that end the process. The contrast to
 * keep in mind is that a wrong source kind is ignored at frame level but fatal at implementation
 * level.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "detail/frame/laser_scan_meta.h"
#include "detail/frame/point_cloud_frame_impl.h"
#include "detail/frame/scan_frame_impl.h"

namespace tavi_lidar {
namespace {

using std::chrono::nanoseconds;

// The sweep is always 270 degrees, so a start of -45 ends at 225. The other values are fixed and
// non-zero, so a field lost on the way shows up against a default scan.
detail::LaserScanMeta metaFor(size_t points, double start) {
  detail::LaserScanMeta meta;
  meta.scan_size = points;
  meta.start_angle = start;
  meta.end_angle = start + 270.0;
  meta.angle_resolution = 0.25;
  meta.contaminated_angle = 12.5;
  meta.contaminated_level = 3;
  return meta;
}

// Built exactly as the device publishes a revolution.
std::shared_ptr<ScanFrame> makeScanFrame(const std::vector<uint16_t>& ranges,
                                         const std::vector<uint16_t>& intensities,
                                         uint16_t frame_id, nanoseconds timestamp,
                                         double start_angle = -45.0) {
  // Each point takes four bytes, a 16-bit range and a 16-bit intensity, so 3 points need 12 bytes.
  // The size must come from the same vector that is passed on: setRanges and setIntensities abort
  // when their length differs from the count the buffer was made for.
  auto impl = std::make_unique<detail::ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(frame_id);
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(metaFor(ranges.size(), start_angle));
  return std::make_shared<ScanFrame>(std::move(impl));
}

// The scale parameters come in the opposite order to the fields of PointCloudMeta. Both are
// doubles, so a swap would still compile; tests pass different values for the two so that it would
// be noticed.
std::shared_ptr<PointCloudFrame> makeCloudFrame(const std::vector<LidarPoint>& points,
                                                nanoseconds timestamp, double angle_scale,
                                                double distance_scale) {
  auto impl = std::make_unique<detail::PointCloudFrameImpl>();
  // The points go in as raw bytes, so the length is counted in bytes, not points: two points make
  // 32.
  impl->setData(reinterpret_cast<const uint8_t*>(points.data()),
                points.size() * sizeof(LidarPoint));
  impl->setTimestamp(timestamp);
  impl->setFrameId(9);
  impl->setMeta(detail::PointCloudMeta{distance_scale, angle_scale});
  return std::make_shared<PointCloudFrame>(std::move(impl));
}

// Uses EXPECT rather than ASSERT so that one run reports every differing field. Angles are
// compared exactly, which works because they are stored and copied, not recomputed.
void expectSameScan(const LidarScan& actual, const LidarScan& expected) {
  EXPECT_EQ(actual.timestamp, expected.timestamp);
  EXPECT_EQ(actual.start_angle, expected.start_angle);
  EXPECT_EQ(actual.end_angle, expected.end_angle);
  EXPECT_EQ(actual.angle_resolution, expected.angle_resolution);
  EXPECT_EQ(actual.contaminated_angle, expected.contaminated_angle);
  EXPECT_EQ(actual.contaminated_level, expected.contaminated_level);
  EXPECT_EQ(actual.ranges, expected.ranges);
  EXPECT_EQ(actual.intensities, expected.intensities);
}

// The source carries id 7 and timestamp 99, so the zeros read afterwards show that a null frame
// ignores copied metadata.
TEST(NullFrameTest, AccessorsAreNeutralAndDataPointsAtAZeroByte) {
  auto null_frame = std::make_shared<NullFrame>();
  null_frame->copyMetaFrom(makeScanFrame({1, 2}, {3, 4}, 7, nanoseconds{99}));

  const std::shared_ptr<Frame> frame = null_frame;
  EXPECT_TRUE(frame->isNull());
  EXPECT_EQ(frame->type(), LidarFrameType::UNKNOWN);
  EXPECT_EQ(static_cast<uint32_t>(frame->type()), 255U);
  EXPECT_EQ(frame->size(), 0U);
  EXPECT_EQ(frame->timestamp(), nanoseconds{0});
  EXPECT_EQ(frame->frameId(), 0);
  EXPECT_EQ(frame->syncMode(), 0);
  const Frame& const_frame = *frame;
  // Must be fatal, because the next check dereferences the pointer.
  ASSERT_NE(const_frame.data(), nullptr);
  EXPECT_EQ(*const_frame.data(), 0);
  EXPECT_EQ(frame->data(), const_frame.data());
}

// Unlike NullFrame, a frame lacking an implementation reports isNull() as false and data() as a
// null pointer, so callers cannot use isNull() to decide whether data() may be read.
TEST(FrameTest, WithoutImplementationGivesNeutralResults) {
  auto frame = std::make_shared<Frame>();
  frame->copyMetaFrom(makeScanFrame({1}, {2}, 7, nanoseconds{99}));
  frame->copyMetaFrom(nullptr);

  EXPECT_FALSE(frame->isNull());
  EXPECT_EQ(frame->type(), LidarFrameType::UNKNOWN);
  EXPECT_EQ(frame->data(), nullptr);
  EXPECT_EQ(frame->size(), 0U);
  EXPECT_EQ(frame->frameId(), 0);
  EXPECT_EQ(frame->syncMode(), 0);
  EXPECT_EQ(frame->timestamp(), nanoseconds{0});

  const ScanFrame scan_frame{nullptr};
  expectSameScan(scan_frame.toScan(), LidarScan{});
  const PointCloudFrame cloud_frame{nullptr};
  EXPECT_TRUE(cloud_frame.toPointCloud().points.empty());
  EXPECT_EQ(cloud_frame.getAngleScale(), 0.0);
  EXPECT_EQ(cloud_frame.getDistanceScale(), 0.0);
}

// Sync mode 2 in the source must stay 0 in the target. The differing buffer sizes, 4 and 8, show
// that the target keeps its own storage.
TEST(FrameTest, BaseCopyMetaFromCopiesTimestampIdAndTypeOnly) {
  auto source_impl = std::make_unique<detail::FrameImpl>(4);
  source_impl->setTimestamp(nanoseconds{5});
  source_impl->setFrameId(6);
  source_impl->setFrameType(LidarFrameType::SCAN);
  source_impl->setSyncMode(2);
  auto source = std::make_shared<Frame>(std::move(source_impl));
  auto target = std::make_shared<Frame>(std::make_unique<detail::FrameImpl>(8));

  target->copyMetaFrom(source);
  EXPECT_EQ(target->timestamp(), nanoseconds{5});
  EXPECT_EQ(target->frameId(), 6);
  EXPECT_EQ(target->type(), LidarFrameType::SCAN);
  EXPECT_EQ(target->syncMode(), 0);
  EXPECT_EQ(target->size(), 8U);
  EXPECT_NE(target->data(), source->data());

  target->copyMetaFrom(std::make_shared<Frame>());  // no implementation: nothing changes
  EXPECT_EQ(target->frameId(), 6);
}

TEST(ScanFrameTest, DeviceBuildPathKeepsLayoutAndOrder) {
  const std::vector<uint16_t> ranges = {100, 40000, 0};
  const std::vector<uint16_t> intensities = {7, 8, 65535};
  // The id 513 does not fit in one byte; cut to eight bits it would read back as 1.
  const std::shared_ptr<Frame> frame = makeScanFrame(ranges, intensities, 513, nanoseconds{42});

  EXPECT_EQ(frame->size(), 12U);
  EXPECT_EQ(frame->type(), LidarFrameType::SCAN);
  EXPECT_EQ(frame->syncMode(), 0);
  EXPECT_EQ(frame->frameId(), 513);
  EXPECT_EQ(frame->timestamp(), nanoseconds{42});
  EXPECT_FALSE(frame->isNull());

  // Ranges first, then intensities, host order.
  std::vector<uint16_t> raw(6);
  // Copying the bytes out avoids reading the byte buffer through a uint16_t pointer, which could
  // break alignment and aliasing rules.
  std::memcpy(raw.data(), frame->data(), 12);
  EXPECT_EQ(raw, (std::vector<uint16_t>{100, 40000, 0, 7, 8, 65535}));

  auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(frame);
  ASSERT_NE(scan_frame, nullptr);
  LidarScan expected;
  expected.timestamp = nanoseconds{42};
  expected.start_angle = -45.0;
  expected.end_angle = 225.0;
  expected.angle_resolution = 0.25;
  expected.contaminated_angle = 12.5;
  expected.contaminated_level = 3;
  expected.ranges = ranges;
  expected.intensities = intensities;
  expectSameScan(scan_frame->toScan(), expected);

  // shared_from_this() works only on an object already owned by a shared_ptr. The cast pointer and
  // the original must both refer to that same object.
  EXPECT_EQ(scan_frame->shared_from_this(), frame);
}

// Zero points give a zero-byte buffer, which passes the multiple-of-four check. Metadata must
// still come through although both arrays are empty.
TEST(ScanFrameTest, EmptyRevolutionGivesEmptyArrays) {
  auto frame = makeScanFrame({}, {}, 1, nanoseconds{3});
  EXPECT_EQ(frame->size(), 0U);
  const LidarScan scan = frame->toScan();
  EXPECT_TRUE(scan.ranges.empty());
  EXPECT_TRUE(scan.intensities.empty());
  EXPECT_EQ(scan.timestamp, nanoseconds{3});
  EXPECT_EQ(scan.angle_resolution, 0.25);
}

// Members are initialised in declaration order, so both vectors must stay above target_, which is
// built from them. Every test gets a fresh fixture, so metadata copied in one test does not reach
// another.
class ScanFrameCopyMetaTest : public ::testing::Test {
 protected:
  const std::vector<uint16_t> own_ranges_ = {1, 2, 3};
  const std::vector<uint16_t> own_intensities_ = {4, 5, 6};
  std::shared_ptr<ScanFrame> target_ =
      makeScanFrame(own_ranges_, own_intensities_, 10, nanoseconds{100}, -45.0);
};

TEST_F(ScanFrameCopyMetaTest, FromOtherKindsChangesNothing) {
  // One snapshot serves every case, since each must leave the target as it was; the target is not
  // rebuilt between cases.
  const LidarScan before = target_->toScan();
  struct Case {
    const char* name;
    std::shared_ptr<Frame> other;
  };
  const Case cases[] = {
      {"null frame", std::make_shared<NullFrame>()},
      {"point-cloud frame", makeCloudFrame({LidarPoint{1, 2, 3, 4}}, nanoseconds{5}, 1.0, 2.0)},
      {"empty pointer", nullptr},
      {"frame without implementation", std::make_shared<Frame>()},
      {"scan frame without implementation", std::make_shared<ScanFrame>(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target_->copyMetaFrom(c.other);
    expectSameScan(target_->toScan(), before);
    EXPECT_EQ(target_->frameId(), 10);
    EXPECT_EQ(target_->type(), LidarFrameType::SCAN);
  }
  // And a scan frame without implementation ignores a scan source.
  auto empty = std::make_shared<ScanFrame>(nullptr);
  empty->copyMetaFrom(target_);
  expectSameScan(empty->toScan(), LidarScan{});
}

TEST_F(ScanFrameCopyMetaTest, FromScanFrameCopiesMetaButNotPoints) {
  struct Case {
    const char* name;
    std::vector<uint16_t> source_ranges;
  };
  const Case cases[] = {
      {"same size", {9, 9, 9}},
      // The scan size keeps describing this frame's own three points.
      {"different size", {9, 9, 9, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = makeScanFrame(c.source_ranges, c.source_ranges, 77, nanoseconds{555}, 10.0);
    target_->copyMetaFrom(source);

    // The expected scan takes all metadata from the source, then puts the target's own arrays
    // back. This also covers the five-point source, whose count must not replace the target's
    // three.
    LidarScan expected = source->toScan();
    expected.ranges = own_ranges_;
    expected.intensities = own_intensities_;
    expectSameScan(target_->toScan(), expected);
    EXPECT_EQ(target_->frameId(), 77);
    EXPECT_EQ(target_->size(), 12U);
  }
}

// 16 bytes at four per point give a scan size of 4, before any setter has run.
TEST(ScanFrameImplTest, BufferStartsZeroFilled) {
  const detail::ScanFrameImpl impl(16);
  EXPECT_EQ(impl.getScanSize(), 4U);
  ASSERT_NE(impl.data(), nullptr);
  for (size_t i = 0; i < impl.size(); ++i) {
    EXPECT_EQ(impl.data()[i], 0) << "byte " << i;
  }
}

// The buffer of 12 bytes fixes the count at 3. If the 5 from the metadata were taken over, later
// reads would cover 20 bytes and run past the end.
TEST(ScanFrameImplTest, MetaWithAnotherPointCountKeepsTheBufferCount) {
  detail::ScanFrameImpl impl(12);
  impl.setRanges({1, 2, 3});
  impl.setIntensities({4, 5, 6});
  impl.setMeta(metaFor(5, 0.0));
  EXPECT_EQ(impl.getScanSize(), 3U);
  EXPECT_EQ(impl.getStartAngle(), 0.0);
  EXPECT_EQ(impl.getContaminatedLevel(), 3);
  const LidarScan scan = impl.toScan();
  EXPECT_EQ(scan.ranges, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(scan.intensities, (std::vector<uint16_t>{4, 5, 6}));
}

// Two points of 16 bytes make 32. The points are compared as bytes, so any changed bit in a float
// counts as a difference.
TEST(PointCloudFrameTest, ConvertsWholeBufferOfSixteenBytePoints) {
  const std::vector<LidarPoint> points = {{1.5F, -2.0F, 3.25F, 100.0F}, {0.0F, 0.5F, -1.0F, 7.0F}};
  auto frame = makeCloudFrame(points, nanoseconds{77}, 0.5, 2.0);

  EXPECT_EQ(frame->type(), LidarFrameType::UNKNOWN);  // never given a type
  EXPECT_EQ(frame->size(), 32U);
  const LidarPointCloud cloud = frame->toPointCloud();
  EXPECT_EQ(cloud.timestamp, nanoseconds{77});
  ASSERT_EQ(cloud.points.size(), 2U);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(std::memcmp(&cloud.points[i], &points[i], sizeof(LidarPoint)), 0) << "point " << i;
  }
  EXPECT_EQ(frame->getAngleScale(), 0.5);
  EXPECT_EQ(frame->getDistanceScale(), 2.0);
}

// 24 bytes hold one whole point and half of another, and the result is empty rather than one
// point. The timestamp also stays 0 although 5 was set, so an empty buffer loses its time in the
// conversion.
TEST(PointCloudFrameTest, BufferNotOfWholePointsGivesEmptyCloud) {
  struct Case {
    const char* name;
    size_t bytes;
  };
  const Case cases[] = {{"0 bytes", 0}, {"24 bytes", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto impl = std::make_unique<detail::PointCloudFrameImpl>(c.bytes);
    impl->setTimestamp(nanoseconds{5});
    const PointCloudFrame frame(std::move(impl));
    const LidarPointCloud cloud = frame.toPointCloud();
    EXPECT_TRUE(cloud.points.empty());
    EXPECT_EQ(cloud.timestamp, nanoseconds{0});
  }
}

TEST(PointCloudFrameTest, CopyMetaFromOnlyBetweenPointCloudFrames) {
  auto target = makeCloudFrame({LidarPoint{1, 1, 1, 1}}, nanoseconds{1}, 0.5, 2.0);
  target->copyMetaFrom(makeScanFrame({1}, {2}, 3, nanoseconds{4}));
  target->copyMetaFrom(std::make_shared<NullFrame>());
  EXPECT_EQ(target->timestamp(), nanoseconds{1});
  EXPECT_EQ(target->getAngleScale(), 0.5);

  // The source has no points, so the single point left at the end can only be the target's own.
  auto source = makeCloudFrame({}, nanoseconds{8}, 4.0, 8.0);
  target->copyMetaFrom(source);
  EXPECT_EQ(target->timestamp(), nanoseconds{8});
  EXPECT_EQ(target->getAngleScale(), 4.0);
  EXPECT_EQ(target->getDistanceScale(), 8.0);
  EXPECT_EQ(target->toPointCloud().points.size(), 1U);  // points are not copied
}

// Fatal checks guard programming errors of the library itself; they name the
// failed expression with both values.
TEST(FrameImplDeathTest, FatalChecks) {
  // The pattern is matched against the error output of the dying process, so parentheses and dots
  // in it are escaped. Here 6 % 4 leaves 2.
  EXPECT_DEATH(detail::ScanFrameImpl(6), "Check failed: size % 4 == 0 \\(2 vs\\. 0\\)");
  EXPECT_DEATH(
      {
        detail::ScanFrameImpl impl(12);
        impl.setRanges({1, 2});
      },
      "Check failed: ranges\\.size\\(\\) == scan_size_ \\(2 vs\\. 3\\)");
  EXPECT_DEATH(
      {
        detail::ScanFrameImpl impl(12);
        impl.setIntensities({1, 2, 3, 4});
      },
      "Check failed: intensities\\.size\\(\\) == scan_size_ \\(4 vs\\. 3\\)");
  // setData shrinks the buffer to 4 bytes but leaves the scan size at 3, so toScan() expects 3 * 2
  // * 2 = 12 bytes and aborts.
  EXPECT_DEATH(
      {
        // A buffer replaced behind the scan's back is never read past its end.
        detail::ScanFrameImpl impl(12);
        const uint8_t bytes[4] = {};
        impl.setData(bytes, sizeof(bytes));
        impl.toScan();
      },
      "Check failed: size_ == scan_size_ \\* sizeof\\(uint16_t\\) \\* 2 \\(4 vs\\. 12\\)");
  // At this level a source of the wrong kind ends the process, so a caller holding mixed frames
  // must establish the kind first. The next check covers the opposite direction.
  EXPECT_DEATH(
      {
        detail::ScanFrameImpl scan(4);
        const detail::PointCloudFrameImpl cloud(16);
        scan.copyMetaFrom(&cloud);
      },
      "Null pointer passed to CheckNotNull");
  EXPECT_DEATH(
      {
        detail::PointCloudFrameImpl cloud(16);
        const detail::ScanFrameImpl scan(4);
        cloud.copyMetaFrom(&scan);
      },
      "Null pointer passed to CheckNotNull");
}

}  // namespace
}  // namespace tavi_lidar
