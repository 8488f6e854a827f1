#pragma once

// Publishing scans on DDS with the conventions of ROS 2, so that any ROS 2
// node on the network (ros2 topic echo, RViz, a bag recorder) receives them
// with nothing of ours installed. Part of the optional component library
// tavi_lidar_dds (CMake target tavi_lidar::tavi_lidar_dds); built on the
// public API of the device only.
//
// On the wire. The ROS topic "/scan" is the DDS topic "rt/scan"; samples are
// the ROS types sensor_msgs/msg/LaserScan ("sensor_msgs::msg::dds_::LaserScan_")
// and sensor_msgs/msg/PointCloud2, final types in plain CDR. The domain is
// the option, else the environment's ROS_DOMAIN_ID, else 0. The network
// interface and discovery follow Cyclone DDS's own CYCLONEDDS_URI setting.
//
// One LaserScan per revolution of a single-line lidar (other frames are not
// published):
//   header.stamp     by default (DdsStampClock::HOST) the host's system clock
//                    (nanoseconds since the Unix epoch) at the revolution's
//                    first ray: the frame's acquisition time
//                    (Frame::acquisitionTime(), made by the device's time
//                    source), or the arrival for a frame without one; the
//                    time base ROS nodes compare stamps and transforms in.
//                    With DdsStampClock::LIDAR, the frame's timestamp
//                    (Frame::timestamp()) instead: the lidar's own 32-bit
//                    counter taken as nanoseconds, which is not host time and
//                    wraps with the counter.
//   header.frame_id  DdsPublisherOptions::frame_id, by default the device name.
//   angle_min        the scan's start angle, in radians.
//   angle_increment  the scan's angle resolution, in radians.
//   angle_max        angle_min + (points - 1) * angle_increment (the angle of
//                    the last point, as ROS defines it; not the lidar's end
//                    angle field). Angles are counter-clockwise positive about
//                    z (x forward, y left, z up), the same convention as the
//                    points of the recorder.
//   scan_time        the measured revolution period: the device's
//                    (Frame::scanPeriod()) where measured, else seconds
//                    between the arrivals of this revolution and the one
//                    before on the host's steady clock, divided by how many
//                    revolutions that spans (frame ids); 0 for the first.
//   time_increment   scan_time / points.
//   range_min/max    the model's limits in metres (DdsRangeLimits), unless
//                    the options set their own.
//   ranges           metres (the frame's millimetres / 1000); a point without
//                    return (range 0) is +Inf, the ROS convention.
//   intensities      the frame's intensities as floats, unscaled.
//
// With `points`, also a PointCloud2 per revolution with at least one return:
// height 1, width = points with a return, little-endian, dense, point step
// 20: fields x, y, z, intensity as FLOAT32 at offsets 0, 4, 8, 12 and t as
// UINT32 at offset 16; the same points as the recorder's (z = 0) in ray
// order, same stamp and frame id. t is the point's time in nanoseconds after
// header.stamp, for deskewing: ray i of n is i * period / n, with the period
// of scan_time (so t = i * time_increment of the LaserScan; the last ray is
// less than a period after the stamp; 0 while no period is measured,
// 4294967295 for the rays of a period past 4.29 s).
//
// Threads. The device's transport thread only queues each frame; a thread
// of the process's publishing pool converts and writes it. The publishers of
// a process share that pool: one thread per publisher up to 4 (so a fleet of
// 128 publishers runs on 4), each publisher's frames written in order by one
// thread at a time, one frame per turn. The queue holds at most
// queue_capacity frames: a writer that falls behind (a slow network, a slow
// local reader) loses the oldest queued frames, counted, never the device's
// time or memory. The publisher keeps its device alive. Call start, stop and
// the destructor from host threads, not from a frame callback.

#include <tavi_lidar/device.h>
#include <tavi_lidar/mount_pose.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define TAVI_LIDAR_DDS_EXPORT __attribute__((visibility("default")))

namespace tavi_lidar {

namespace dds_detail {
class DdsEntity;
class DdsPublisherImpl;
class DdsStaticTransformsImpl;
}  // namespace dds_detail

enum class DdsReliability {
  // Reliable, keep last 5, volatile: matched by reliable and best-effort
  // readers (ROS 2's default subscriber and its "sensor data" one).
  RELIABLE,
  // Best effort, keep last 5, volatile: matched by best-effort readers only.
  BEST_EFFORT,
};

// "reliable" or "best-effort".
TAVI_LIDAR_DDS_EXPORT const char* ddsReliabilityName(DdsReliability reliability);

// The limits of a model's ranges in metres: what the scan data can express,
// a stored range being 2 mm steps in 16 bits (0 meaning no return).
struct DdsRangeLimits {
  float range_min = 0.0F;  // the nearest range a stored value can express
  float range_max = 0.0F;  // the farthest range a stored value can express
};
// The range limits of a model family (LaserScan range_min and range_max).
TAVI_LIDAR_DDS_EXPORT DdsRangeLimits ddsRangeLimits(LidarType model);

// The DDS topic of a ROS topic name: "/scan" and "scan" give "rt/scan",
// "/front/scan" gives "rt/front/scan".
TAVI_LIDAR_DDS_EXPORT std::string ddsTopicName(const std::string& rosTopic);

// A ROS name part for any text: every character other than a letter, digit
// or underscore becomes an underscore, and a leading digit gets one in front
// ("front-left" gives "front_left", "2d" gives "_2d"). For topics named after
// devices; frame ids keep the device name as it is.
TAVI_LIDAR_DDS_EXPORT std::string ddsRosName(const std::string& name);

// Whether `rosTopic` is a valid ROS topic name: parts of letters, digits and
// underscores, not starting with a digit, separated by single slashes, with
// an optional leading slash and no trailing one.
TAVI_LIDAR_DDS_EXPORT bool isValidRosTopic(const std::string& rosTopic);

// Two of `device_names` whose ROS names (ddsRosName) are the same, so that
// their topics would be one ("front left" and "front-left" both give
// /front_left/scan): the first such pair in the list's order, or nothing.
TAVI_LIDAR_DDS_EXPORT std::optional<std::pair<std::string, std::string>> ddsRosNameCollision(
    const std::vector<std::string>& device_names);

// The domain of a ROS_DOMAIN_ID text: a plain decimal integer 0..232 (digits
// only: no sign, space or prefix), or nothing.
TAVI_LIDAR_DDS_EXPORT std::optional<uint32_t> parseRosDomainId(std::string_view text);

// The domain used for `requested`: 0..232 is taken as is; a negative value
// takes ROS_DOMAIN_ID, and 0 when it is unset or empty. Throws
// std::invalid_argument, naming the value, for a requested domain past 232
// or a ROS_DOMAIN_ID that is not a plain integer 0..232 (a mistyped domain
// is never taken as 0, where other robots' nodes would be matched).
TAVI_LIDAR_DDS_EXPORT uint32_t ddsDomainId(int requested);

// The clock of header.stamp.
enum class DdsStampClock {
  HOST,   // the host's system clock on arrival (what ROS tools expect)
  LIDAR,  // the lidar's own counter, as the frame carries it
};

// The process's DDS participant of a domain, held while this object lives:
// every DdsPublisher and DdsStaticTransforms of that domain shares it.
//
// The DDS library watches its sockets with select(), which takes only
// descriptors below 1024 (FD_SETSIZE); it opens them when the process's first
// participant of a domain is made, at the lowest free descriptors. A host
// with a large fleet (about 150 lidars and more, each holding several
// sockets) makes a DdsParticipant before its devices, so that those
// descriptors stay low; publishers made after the devices then find it.
// Made after too many descriptors, it (and a publisher in a domain without
// one) throws std::runtime_error ("DDS: cannot create the participant ...")
// instead of letting the DDS library abort the process.
class TAVI_LIDAR_DDS_EXPORT DdsParticipant {
 public:
  // `domain` as DdsPublisherOptions::domain. Throws std::invalid_argument
  // for a domain ddsDomainId refuses, std::runtime_error ("DDS: ...") when
  // the DDS library refuses the participant or too few low descriptors are
  // free.
  explicit DdsParticipant(int domain = -1);
  ~DdsParticipant();
  DdsParticipant(const DdsParticipant&) = delete;
  DdsParticipant& operator=(const DdsParticipant&) = delete;

  // The domain it is in.
  uint32_t domain() const { return domain_; }

 private:
  uint32_t domain_ = 0;
  std::shared_ptr<dds_detail::DdsEntity> participant_;
};

// What a DdsPublisher publishes and how; the defaults suit a ROS 2 LaserScan consumer.
struct DdsPublisherOptions {
  // ROS topic of the LaserScan messages.
  std::string topic = "/scan";
  // ROS topic of the PointCloud2 messages (with `points`).
  std::string points_topic = "/points";
  // header.frame_id; empty: the device name.
  std::string frame_id;
  DdsReliability reliability = DdsReliability::RELIABLE;
  // DDS domain 0..232; negative: ROS_DOMAIN_ID, else 0 (see ddsDomainId).
  int domain = -1;
  // Also publish each revolution as a PointCloud2.
  bool points = false;
  // The clock of header.stamp (see above).
  DdsStampClock stamp = DdsStampClock::HOST;
  // Frames waiting to be written; past it the oldest is dropped.
  // 0 is taken as 1.
  size_t queue_capacity = 4;
  // range_min / range_max; a negative value: the model's (ddsRangeLimits).
  float range_min = -1.0F;
  float range_max = -1.0F;
};

// Counters of a DdsPublisher since its construction (read with statistics()).
struct DdsPublisherStatistics {
  uint64_t frames_queued = 0;     // frames the device handed over
  uint64_t frames_dropped = 0;    // oldest frames dropped from the full queue
  uint64_t scans_published = 0;   // LaserScan samples written
  uint64_t clouds_published = 0;  // PointCloud2 samples written
  uint64_t write_errors = 0;      // writes the DDS library refused
  uint32_t matched_readers = 0;   // readers of the scan topic matched now
};

// Publishes a device's revolutions on DDS as ROS 2 messages, written on the
// process's publishing pool (see Threads above). Construction throws as stated there.
class TAVI_LIDAR_DDS_EXPORT DdsPublisher {
 public:
  // Creates the participant, topics and writers. Throws std::invalid_argument
  // for a null device, a topic that is not a valid ROS name
  // (isValidRosTopic) or a domain ddsDomainId refuses, std::runtime_error ("DDS: ...")
  // when the DDS library refuses an entity (a bad CYCLONEDDS_URI, say) or,
  // without a participant of its domain yet, too few low descriptors are
  // free (see DdsParticipant).
  DdsPublisher(std::shared_ptr<Device> device, DdsPublisherOptions options = {});
  // Stops publishing (waiting for a frame being written), deletes the DDS
  // entities; the last publisher of the process joins the pool's threads.
  ~DdsPublisher();
  DdsPublisher(const DdsPublisher&) = delete;
  DdsPublisher& operator=(const DdsPublisher&) = delete;

  // Observes the device and starts publishing on the pool (the device must be
  // streaming for frames to arrive). A second start() does nothing.
  void start();
  // Removes the observer, waits for a frame being written and discards queued frames; a
  // later start() goes on.
  void stop();

  // The counters so far; safe from any thread.
  DdsPublisherStatistics statistics() const;
  // The DDS topics written ("rt/...").
  std::string scanTopic() const;
  std::string pointsTopic() const;  // empty without `points`
  const DdsPublisherOptions& options() const;

 private:
  std::unique_ptr<dds_detail::DdsPublisherImpl> impl_;
};

// One static transform: `child_frame` (a lidar's frame id) posed in
// `parent_frame`.
struct DdsStaticTransform {
  std::string parent_frame;  // the frame the pose is given in
  std::string child_frame;   // the frame the pose places
  MountPose pose;            // the child frame in the parent frame
};

// The static transforms of a frame tree on "rt/tf_static" as one
// tf2_msgs/msg/TFMessage, reliable, transient local, keep last 1 (the ROS
// convention): a reader that joins later still receives it. Each transform
// is stamped with the host's system clock at construction; rotations are
// quaternions of the poses' roll, pitch and yaw.
class TAVI_LIDAR_DDS_EXPORT DdsStaticTransforms {
 public:
  // Writes the message at once. Throws as DdsPublisher does.
  DdsStaticTransforms(std::vector<DdsStaticTransform> transforms, int domain = -1);
  ~DdsStaticTransforms();
  DdsStaticTransforms(const DdsStaticTransforms&) = delete;
  DdsStaticTransforms& operator=(const DdsStaticTransforms&) = delete;

  // The transforms as written.
  const std::vector<DdsStaticTransform>& transforms() const;

 private:
  std::unique_ptr<dds_detail::DdsStaticTransformsImpl> impl_;
};

// The static transforms of a manager configuration file's devices: each
// device with a mount table (readDeviceFrames) becomes `base_frame` -> the
// device's frame id (its "frame_id", else its name: lidarFrameId). Throws
// what readDeviceFrames throws.
TAVI_LIDAR_DDS_EXPORT std::vector<DdsStaticTransform> ddsMountTransforms(
    const std::string& managerConfigFile, const std::string& base_frame = "base_link");

}  // namespace tavi_lidar
