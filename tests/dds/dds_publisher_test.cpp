// The DDS publisher seen from an independent ROS-style subscriber, every
// participant on loopback only (see dds_test_network.h).

#include <gtest/gtest.h>
#include <tavi_lidar/dds_publisher.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dds/dds_test_network.h"
#include "dds/ros_subscriber.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using tavi_test::Kind;
using tavi_test::RosSubscriber;
using namespace std::chrono_literals;

constexpr double kPi = 3.141592653589793;

// Wall-clock time in nanoseconds since the epoch, the same unit as a message's
// stamp.nanoseconds(), so two readings can bracket the stamps taken between them.
int64_t hostNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works in double and narrows once at the end, so the result is the float closest to the true
// angle: 0.1 degree gives about 0.00174533.
float radians(double degrees) {
  return static_cast<float>(degrees * kPi / 180.0);
}

// Joins a simulator to a started device and keeps a copy of each revolution sent. A test adds its
// own publisher and subscriber, triggers revolutions by hand and compares what the subscriber
// received at index r with sent()[r].
class DdsPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any test creates a publisher or subscriber, since the DDS configuration is
    // read with the first participant of a domain.
    tavi_test::useLoopbackDds();
    domain_ = tavi_test::testDomain();
    tavi_lidar_sim::SimulatorConfig config;
    // With manual pacing a revolution leaves only when a test calls emitRevolution(), so the tests
    // can count on exact numbers of them.
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator_ = tavi_test::startSimulator(config);
    // Every 7th point without return, so +Inf shows in every revolution.
    simulator_->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
      // Starts at index 0, so rays 0, 7, 14 and so on are empty. Tests rely on ray 0 having no
      // return and on ray 1 being left as it was.
      for (size_t i = 0; i < revolution.raw_ranges.size(); i += 7) {
        revolution.raw_ranges[i] = 0;
      }
    });
    // The copies kept here must already contain the zeros set by the hook, since the expected
    // ranges are computed from them.
    simulator_->setRevolutionObserver([this](const tavi_lidar_sim::Revolution& revolution) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(revolution);
    });
    device_ = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator_, "lidar-a"));
    // A fatal failure in SetUp keeps the test body from running, so no test works with a device
    // that did not start.
    ASSERT_EQ(device_->start(), 0);
  }

  DdsPublisherOptions options(const std::string& topic) const {
    DdsPublisherOptions options;
    options.topic = topic;
    options.domain = domain_;
    return options;
  }

  // One revolution at a time, each awaited by `subscriber`, so that every
  // one of them must arrive.
  void emitEach(size_t count, RosSubscriber& subscriber) {
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(simulator_->emitRevolution());
      ASSERT_TRUE(subscriber.waitFor(subscriber.received() + 1, 5s)) << "revolution " << i;
    }
  }

  // Returns a copy made under the lock, so a test can index it freely while the observer may still
  // append.
  std::vector<tavi_lidar_sim::Revolution> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  int domain_ = 0;
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::shared_ptr<Device> device_;
  std::mutex mutex_;
  // Guarded by mutex_, and in order of emission: entry r belongs to the r-th message on the topic.
  std::vector<tavi_lidar_sim::Revolution> sent_;
};

// Follows twelve revolutions through both outputs, LaserScan and PointCloud2, and checks each
// message against what the simulator sent, what the device stamped and, for the cloud, against the
// scan of the same revolution.
TEST_F(DdsPublisherTest, EveryRevolutionArrivesWithTheDocumentedFields) {
  DdsPublisherOptions publisher_options = options("/conformance/scan");
  publisher_options.points = true;
  publisher_options.points_topic = "/conformance/points";
  DdsPublisher publisher(device_, publisher_options);
  EXPECT_EQ(publisher.scanTopic(), "rt/conformance/scan");
  EXPECT_EQ(publisher.pointsTopic(), "rt/conformance/points");
  const auto domain = static_cast<uint32_t>(domain_);
  // Reliable readers, because the test waits for each revolution and a lost sample would fail it.
  RosSubscriber scans(domain, "rt/conformance/scan", Kind::kScan, true);
  RosSubscriber clouds(domain, "rt/conformance/points", Kind::kCloud, true);
  // Each frame's acquisition time, by frame id, as the device made it.
  std::mutex acquired_mutex;
  // Keyed by the 16-bit frame id, which is unambiguous here because the test sends far fewer than
  // 65536 frames.
  std::map<uint16_t, int64_t> acquired;
  constexpr uint32_t kAcquisitionObserver = 0x71AE;
  device_->registerFrameObserver(kAcquisitionObserver, [&](std::shared_ptr<Frame> frame) {
    std::lock_guard<std::mutex> lock(acquired_mutex);
    acquired[frame->frameId()] = frame->acquisitionTime().count();
  });
  // Declared after the map and its mutex, so it is destroyed before them: the observer, which
  // refers to both, is removed even when a failed ASSERT returns early from the test.
  struct Unregister {
    std::shared_ptr<Device> device;
    ~Unregister() { device->unregisterFrameObserver(kAcquisitionObserver); }
  } unregister{device_};
  publisher.start();
  // The first revolution has to arrive too, so nothing is emitted until the writer has found its
  // reader.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return publisher.statistics().matched_readers == 1; }));

  constexpr size_t kRevolutions = 12;
  const int64_t before_ns = hostNowNs();
  emitEach(kRevolutions, scans);
  const int64_t after_ns = hostNowNs();
  // emitEach() waited for the scans only; the clouds travel on their own topic and may still be
  // under way.
  ASSERT_TRUE(clouds.waitFor(kRevolutions, 5s));
  const auto revolutions = sent();
  // A failed ASSERT inside emitEach() leaves only that helper, not the test, so the sizes are
  // checked before the loop indexes by r.
  ASSERT_EQ(revolutions.size(), kRevolutions);
  ASSERT_EQ(scans.scans.size(), kRevolutions);

  const float increment = radians(0.1);
  for (size_t r = 0; r < kRevolutions; ++r) {
    SCOPED_TRACE(r);
    const auto& scan = scans.scans[r];
    const auto& sent_revolution = revolutions[r];
    EXPECT_EQ(scan.frame_id, "lidar-a");
    // The host's system clock at the first ray (the frame's acquisition
    // time), the time base of ROS nodes.
    EXPECT_GE(scan.stamp.nanoseconds(), before_ns);
    EXPECT_LE(scan.stamp.nanoseconds(), after_ns);
    {
      std::lock_guard<std::mutex> lock(acquired_mutex);
      // Checked first because at() would throw for a frame the observer never saw.
      ASSERT_EQ(acquired.count(sent_revolution.frame_id), 1U);
      EXPECT_EQ(scan.stamp.nanoseconds(), acquired.at(sent_revolution.frame_id));
    }
    // scan_time needs the previous revolution as its reference, so the first scan carries 0 and
    // later ones a positive period.
    if (r > 0) {
      EXPECT_GT(scan.stamp.nanoseconds(), scans.scans[r - 1].stamp.nanoseconds());
      EXPECT_GT(scan.scan_time, 0.0F);
    } else {
      EXPECT_EQ(scan.scan_time, 0.0F);
    }
    ASSERT_EQ(scan.ranges.size(), sent_revolution.raw_ranges.size());
    ASSERT_EQ(scan.intensities.size(), sent_revolution.raw_ranges.size());
    EXPECT_FLOAT_EQ(scan.time_increment, scan.scan_time / static_cast<float>(scan.ranges.size()));
    EXPECT_FLOAT_EQ(scan.angle_min, 0.0F);
    EXPECT_NEAR(scan.angle_increment, increment, 1e-7);
    // angle_max is the angle of the last ray, not the end of the circle, hence size - 1: 3600 rays
    // at 0.1 degree would end at 359.9 degrees.
    EXPECT_NEAR(scan.angle_max,
                scan.angle_min + static_cast<float>(scan.ranges.size() - 1) * increment, 1e-4);
    // The limits fit raw steps of 2 mm: raw 1 is 0.002 m and raw 32767 is 65.534 m.
    EXPECT_FLOAT_EQ(scan.range_min, 0.002F);
    EXPECT_FLOAT_EQ(scan.range_max, 65.534F);
    size_t mismatches = 0;
    size_t returns = 0;
    for (size_t i = 0; i < scan.ranges.size(); ++i) {
      // Raw 500 becomes 1000 mm and so 1.0 m; raw 0 stays 0 and means no return, expected as +Inf.
      // Up to raw 32767 the doubled value fits 16 bits.
      const uint16_t millimetres = static_cast<uint16_t>(sent_revolution.raw_ranges[i] * 2u);
      const float expected = millimetres == 0 ? std::numeric_limits<float>::infinity()
                                              : static_cast<float>(millimetres) / 1000.0F;
      returns += millimetres == 0 ? 0 : 1;
      // Counted rather than expected ray by ray, so a broken conversion gives one failure per
      // revolution instead of thousands. Exact comparison works for empty rays as well, since +Inf
      // equals +Inf.
      mismatches +=
          scan.ranges[i] == expected &&
                  scan.intensities[i] == static_cast<float>(sent_revolution.intensities[i])
              ? 0u
              : 1u;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(std::isinf(scan.ranges[0]) && scan.ranges[0] > 0);

    const auto& cloud = clouds.clouds[r];
    EXPECT_EQ(cloud.frame_id, "lidar-a");
    EXPECT_EQ(cloud.stamp.nanoseconds(), scan.stamp.nanoseconds());
    EXPECT_EQ(cloud.height, 1u);
    // Rays without a return are left out of the cloud, so its width is the number of returns and
    // not the number of rays.
    EXPECT_EQ(cloud.width, returns);
    // Five fields of 4 bytes each, packed without padding: the last one starts at 16 and ends at
    // 20.
    EXPECT_EQ(cloud.point_step, 20u);
    EXPECT_EQ(cloud.row_step, 20u * returns);
    EXPECT_FALSE(cloud.is_bigendian);
    ASSERT_EQ(cloud.fields.size(), 5u);
    const struct {
      const char* name;
      uint32_t offset;
      uint8_t datatype;
    } layout[] = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"intensity", 12, 7}, {"t", 16, 6}};
    for (uint32_t f = 0; f < 5; ++f) {
      EXPECT_EQ(cloud.fields[f].name, layout[f].name);
      EXPECT_EQ(cloud.fields[f].offset, layout[f].offset);
      EXPECT_EQ(cloud.fields[f].datatype, layout[f].datatype);  // FLOAT32, UINT32 for t
      EXPECT_EQ(cloud.fields[f].count, 1u);
    }
    ASSERT_EQ(cloud.data.size(), 20u * returns);
    const auto xs = tavi_test::float32Field(cloud, "x");
    const auto ys = tavi_test::float32Field(cloud, "y");
    const auto zs = tavi_test::float32Field(cloud, "z");
    const auto strengths = tavi_test::float32Field(cloud, "intensity");
    const auto offsets = tavi_test::uint32Field(cloud, "t");
    // Tested before the dereferences below; a field that could not be extracted ends the test
    // here.
    ASSERT_TRUE(xs && ys && zs && strengths && offsets);
    // The rays with a return, in order: point k came from rays[k].
    std::vector<size_t> rays;
    for (size_t i = 0; i < scan.ranges.size(); ++i) {
      if (!std::isinf(scan.ranges[i])) {
        rays.push_back(i);
      }
    }
    ASSERT_EQ(rays.size(), returns);
    // The first point with a return is index 1 (index 0 has none): at 0.1
    // degree, counter-clockwise, so y > 0.
    const float range1 = scan.ranges[1];
    EXPECT_NEAR((*xs)[0], range1 * std::cos(increment), 1e-5);
    EXPECT_NEAR((*ys)[0], range1 * std::sin(increment), 1e-5);
    EXPECT_EQ((*zs)[0], 0.0F);
    EXPECT_EQ((*strengths)[0], scan.intensities[1]);
    // Each point's time after the stamp is its ray's, as the LaserScan's
    // time_increment tells it, and they all lie within the revolution.
    const double period_ns = static_cast<double>(scan.scan_time) * 1e9;
    // The allowance grows with the period because a float's rounding error is relative: a period
    // of 0.1 s gives 2 + 100 = 102 ns, the first revolution's period of 0 just 2 ns.
    const double tolerance_ns = 2.0 + period_ns * 1e-6;  // float time_increment
    size_t off_time = 0;
    for (size_t k = 0; k < returns; ++k) {
      // The time follows the ray index, not the point index. If only every 7th ray is empty, point
      // 6 is ray 8, so its offset is 8 increments.
      const double expected =
          static_cast<double>(rays[k]) * static_cast<double>(scan.time_increment) * 1e9;
      off_time += std::abs(static_cast<double>((*offsets)[k]) - expected) <= tolerance_ns ? 0U : 1U;
      // Equal neighbours are allowed because in the first revolution all offsets are 0.
      if (k > 0) {
        EXPECT_LE((*offsets)[k - 1], (*offsets)[k]) << "point " << k;
      }
    }
    EXPECT_EQ(off_time, 0u) << "of " << returns << " points";
    if (r > 0) {
      EXPECT_GT(offsets->back(), 0u);
      // Strictly less, since even the last of n rays starts at (n - 1) / n of the period.
      EXPECT_LT(static_cast<double>(offsets->back()), period_ns);
    } else {
      EXPECT_EQ(offsets->back(), 0u) << "no period measured yet";
    }
  }
  const DdsPublisherStatistics statistics = publisher.statistics();
  EXPECT_EQ(statistics.scans_published, kRevolutions);
  EXPECT_EQ(statistics.clouds_published, kRevolutions);
  EXPECT_EQ(statistics.frames_dropped, 0u);
}

TEST_F(DdsPublisherTest, TheLidarClockStampsWithTheFrameTimestamp) {
  DdsPublisherOptions publisher_options = options("/lidar_clock/scan");
  publisher_options.stamp = DdsStampClock::LIDAR;
  DdsPublisher publisher(device_, publisher_options);
  RosSubscriber scans(static_cast<uint32_t>(domain_), "rt/lidar_clock/scan", Kind::kScan, true);
  publisher.start();
  ASSERT_TRUE(tavi_test::waitUntil([&] { return publisher.statistics().matched_readers == 1; }));
  emitEach(3, scans);
  const auto revolutions = sent();
  ASSERT_EQ(revolutions.size(), 3u);
  for (size_t r = 0; r < revolutions.size(); ++r) {
    // The device's own timestamp must come through unchanged, to the nanosecond. The braces refuse
    // a narrowing conversion at compile time.
    EXPECT_EQ(scans.scans[r].stamp.nanoseconds(), int64_t{revolutions[r].timestamp}) << r;
  }
}

// A reader matches only a writer that offers at least the reliability it requests, so of the four
// combinations just the reliable reader with a best-effort writer stays unconnected.
TEST_F(DdsPublisherTest, ReliabilityMatchesAsDdsRules) {
  struct Case {
    const char* name;
    DdsReliability publisher;
    bool reliable_subscriber;
    bool receives;
  } const cases[] = {
      {"best-effort reader, reliable writer", DdsReliability::RELIABLE, false, true},
      {"reliable reader, reliable writer", DdsReliability::RELIABLE, true, true},
      {"best-effort reader, best-effort writer", DdsReliability::BEST_EFFORT, false, true},
      {"reliable reader, best-effort writer", DdsReliability::BEST_EFFORT, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A topic per case, /qos0/scan, /qos1/scan and so on, keeps endpoints of an earlier case from
    // being counted in this one.
    const std::string topic = "/qos" + std::to_string(index++) + "/scan";
    DdsPublisherOptions publisher_options = options(topic);
    publisher_options.reliability = c.publisher;
    DdsPublisher publisher(device_, publisher_options);
    RosSubscriber subscriber(static_cast<uint32_t>(domain_), ddsTopicName(topic), Kind::kScan,
                             c.reliable_subscriber);
    publisher.start();
    if (c.receives) {
      ASSERT_TRUE(tavi_test::waitUntil([&] { return subscriber.matchedWriters() == 1; }));
      emitEach(3, subscriber);
    } else {
      // The reader learns of the writer and refuses it.
      ASSERT_TRUE(tavi_test::waitUntil([&] { return subscriber.incompatibleWriters() >= 1; }));
      // emitEach() cannot be used here, as it waits for an arrival that must not happen.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(simulator_->emitRevolution());
      }
      // The publisher counts a scan as published even with no matched reader, which shows that the
      // silence below is not due to revolutions still queued.
      ASSERT_TRUE(
          tavi_test::waitUntil([&] { return publisher.statistics().scans_published == 3; }));
      // The result is ignored because a timeout is the expected outcome; the wait only gives a
      // wrongly delivered scan time to show up in the checks below.
      subscriber.waitFor(1, 200ms);
      EXPECT_EQ(subscriber.received(), 0u);
      EXPECT_EQ(subscriber.matchedWriters(), 0u);
      EXPECT_EQ(publisher.statistics().matched_readers, 0u);
    }
  }
}

TEST(DdsNames, RosTopicsDomainsAndQosNames) {
  EXPECT_EQ(ddsTopicName("/scan"), "rt/scan");
  // The leading slash is optional: both spellings give the same DDS topic.
  EXPECT_EQ(ddsTopicName("scan"), "rt/scan");
  EXPECT_EQ(ddsTopicName("/front/scan"), "rt/front/scan");
  // Names are made valid for ROS: a dash turns into an underscore, a leading digit gets one in
  // front, and an empty name becomes a single one.
  EXPECT_EQ(ddsRosName("front-left"), "front_left");
  EXPECT_EQ(ddsRosName("2d"), "_2d");
  EXPECT_EQ(ddsRosName(""), "_");
  for (const char* valid : {"/scan", "scan", "/a/b_2/c", "_x"}) {
    EXPECT_TRUE(isValidRosTopic(valid)) << valid;
  }
  // Refused are an empty name or segment, a trailing slash, a segment starting with a digit, and
  // characters such as dash and space.
  for (const char* invalid : {"", "/", "/a-b", "a//b", "/a/", "/2d", "a b", "/a/9"}) {
    EXPECT_FALSE(isValidRosTopic(invalid)) << invalid;
  }
  EXPECT_STREQ(ddsReliabilityName(DdsReliability::RELIABLE), "reliable");
  EXPECT_STREQ(ddsReliabilityName(DdsReliability::BEST_EFFORT), "best-effort");
}

TEST(DdsNames, DevicesWhoseRosNamesCollideAreFoundAndNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    // The colliding pair in list order and with the original names, so a message can quote what
    // the user configured; nothing if all ROS names differ.
    std::optional<std::pair<std::string, std::string>> expected;
  } const cases[] = {
      {"distinct names", {"front", "rear", "front_2"}, std::nullopt},
      {"space and dash", {"front left", "rear", "front-left"}, {{"front left", "front-left"}}},
      {"already the ROS name", {"front_left", "front.left"}, {{"front_left", "front.left"}}},
      {"leading digits", {"2d", "_2d"}, {{"2d", "_2d"}}},
      {"case matters in ROS names", {"Front", "front"}, std::nullopt},
      {"one device", {"front left"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ddsRosNameCollision(c.devices), c.expected);
  }
}

// Every ROS_DOMAIN_ID is either a plain integer 0-232, or refused: a typo
// never lands on domain 0, where other robots' nodes are.
TEST(DdsNames, RosDomainIdIsAPlainIntegerUpTo232OrRefused) {
  struct Case {
    const char* environment;  // nullptr: unset
    // -1 leaves the choice to the environment; 0 or more is taken as the domain itself and the
    // variable is not consulted.
    int requested;
    std::optional<uint32_t> expected;  // nothing: refused
  } const cases[] = {
      {nullptr, -1, 0u},
      {"", -1, 0u},
      {"0", -1, 0u},
      {"7", -1, 7u},
      {"007", -1, 7u},
      {"232", -1, 232u},
      {"7", 3, 3u},
      {"abc", 3, 3u},  // a requested domain wins over the environment
      {nullptr, 232, 232u},
      {nullptr, 233, std::nullopt},
      {"233", -1, std::nullopt},
      {"300", -1, std::nullopt},
      {"5 ", -1, std::nullopt},
      {" 5", -1, std::nullopt},
      {"+5", -1, std::nullopt},
      {"-1", -1, std::nullopt},
      {"0x10", -1, std::nullopt},
      {"1e2", -1, std::nullopt},
      {"abc", -1, std::nullopt},
      {"x1", -1, std::nullopt},
      {"5\n", -1, std::nullopt},
      {"12345678901234567890", -1, std::nullopt},
      {"0000", -1, 0u},
  };
  for (const Case& c : cases) {
    // A null pointer must not reach std::string, so the unset case gets its own text; quotes make
    // values like '5 ' readable.
    const std::string shown =
        c.environment == nullptr ? "unset" : "'" + std::string(c.environment) + "'";
    SCOPED_TRACE(shown + " requested " + std::to_string(c.requested));
    // Set or cleared for each case, because the variable outlives an iteration and would otherwise
    // carry over into the next one.
    if (c.environment == nullptr) {
      ::unsetenv("ROS_DOMAIN_ID");
    } else {
      ::setenv("ROS_DOMAIN_ID", c.environment, 1);
    }
    if (c.expected) {
      EXPECT_EQ(ddsDomainId(c.requested), *c.expected);
    } else {
      try {
        const uint32_t taken = ddsDomainId(c.requested);
        // Reached only if no exception was thrown, that is, if a value that must be refused was
        // accepted.
        ADD_FAILURE() << "taken as domain " << taken;
      } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("0-232"), std::string::npos) << what;
        // The message has to quote the value that was refused: "300" from the environment when
        // nothing was requested, but 233 when that was the request.
        const std::string value = c.environment != nullptr && c.requested < 0
                                      ? std::string(c.environment)
                                      : std::to_string(c.requested);
        EXPECT_NE(what.find(value), std::string::npos) << what;
      }
    }
  }
  ::unsetenv("ROS_DOMAIN_ID");
}

}  // namespace
}  // namespace tavi_lidar
