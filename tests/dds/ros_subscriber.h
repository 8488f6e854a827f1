#pragma once

// A ROS 2 style subscriber written apart from the publisher: it knows only
// the ROS message definitions (through the project's IDL) and the DDS
// library, and copies every sample into plain records.

#include <dds/dds.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi_test {

struct RosTime {
  int32_t sec = 0;
  uint32_t nanosec = 0;
  int64_t nanoseconds() const { return int64_t{sec} * 1000000000 + nanosec; }
};

struct ReceivedScan {
  int64_t taken_ns = 0;  // steady clock when taken (CLOCK_MONOTONIC, same in every process)
  RosTime stamp;
  std::string frame_id;
  float angle_min = 0, angle_max = 0, angle_increment = 0;
  float time_increment = 0, scan_time = 0, range_min = 0, range_max = 0;
  std::vector<float> ranges;
  std::vector<float> intensities;
};

struct ReceivedField {
  std::string name;
  uint32_t offset = 0;
  uint8_t datatype = 0;
  uint32_t count = 0;
};

struct ReceivedCloud {
  RosTime stamp;
  std::string frame_id;
  uint32_t height = 0, width = 0, point_step = 0, row_step = 0;
  bool is_bigendian = false, is_dense = false;
  std::vector<ReceivedField> fields;
  std::vector<uint8_t> data;
};

// The values of the UINT32 field `name` of every point of a height-1
// little-endian cloud, read through its fields and point step as a ROS
// consumer reads them; nullopt when the cloud has no such field or its
// points do not fit its data.
std::optional<std::vector<uint32_t>> uint32Field(const ReceivedCloud& cloud,
                                                 const std::string& name);
// The same for a FLOAT32 field.
std::optional<std::vector<float>> float32Field(const ReceivedCloud& cloud, const std::string& name);

struct ReceivedTransform {
  std::string parent;
  std::string child;
  double x = 0, y = 0, z = 0;
  double qx = 0, qy = 0, qz = 0, qw = 0;
};

enum class Kind { kScan, kCloud, kTransforms };

class RosSubscriber {
 public:
  // A reader of `dds_topic` ("rt/...") on its own participant. Transforms
  // readers are transient local (as ROS 2's tf listener), the others
  // volatile; keep last `depth`.
  RosSubscriber(uint32_t domain, const std::string& dds_topic, Kind kind, bool reliable,
                int32_t depth = 100);
  ~RosSubscriber();
  RosSubscriber(const RosSubscriber&) = delete;
  RosSubscriber& operator=(const RosSubscriber&) = delete;

  // Takes what has arrived since the last call into the records below.
  void poll();
  // Polls until `count` samples in total arrived or `timeout` passed.
  bool waitFor(size_t count, std::chrono::milliseconds timeout);
  size_t received() const;
  // Writers matched to this reader now.
  uint32_t matchedWriters() const;
  // Writers seen whose QoS this reader cannot match (requested incompatible).
  uint32_t incompatibleWriters() const;

  std::vector<ReceivedScan> scans;
  std::vector<ReceivedCloud> clouds;
  std::vector<ReceivedTransform> transforms;  // of the latest TFMessage

 private:
  Kind kind_;
  dds_entity_t participant_ = 0;
  dds_entity_t topic_ = 0;
  dds_entity_t reader_ = 0;
  size_t messages_ = 0;
};

}  // namespace tavi_test
