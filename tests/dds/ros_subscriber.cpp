/*
 * Creates a DDS reader for one ROS topic and copies what arrives into plain records that outlive
 * the DDS buffers. The constructor builds participant, topic and reader in that order, and poll()
 * then drains the reader into the scans, clouds or transforms vector chosen by the kind. Nothing
 * runs in the background: records and the message count change only inside poll(), which waitFor()
 * repeats. The two field functions work later on a stored cloud and need no reader.
 */
#include "dds/ros_subscriber.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "ros_messages.h"

namespace tavi_test {

namespace {

// DDS returns entity handles and error codes through the same signed integer, so a negative handle
// is itself the error code.
void check(dds_entity_t handle, const char* what) {
  if (handle < 0) {
    throw std::runtime_error(std::string(what) + ": " + dds_strretcode(handle));
  }
}

RosTime timeOf(const builtin_interfaces_msg_dds__Time_& time) {
  return {time.sec, time.nanosec};
}

// A null string becomes an empty one, since constructing std::string from a null pointer is
// undefined.
std::string text(const char* chars) {
  return chars == nullptr ? std::string() : std::string(chars);
}

// Makes a deep copy, because the sequence's buffer belongs to the loaned sample and is gone once
// poll() returns the loan.
template <typename Sequence>
auto elements(const Sequence& sequence) {
  using Element = std::remove_cv_t<std::remove_pointer_t<decltype(sequence._buffer)>>;
  return std::vector<Element>(sequence._buffer, sequence._buffer + sequence._length);
}

const dds_topic_descriptor_t* descriptorOf(Kind kind) {
  switch (kind) {
    case Kind::kScan:
      return &sensor_msgs_msg_dds__LaserScan__desc;
    case Kind::kCloud:
      return &sensor_msgs_msg_dds__PointCloud2__desc;
    case Kind::kTransforms:
      break;
  }
  return &tf2_msgs_msg_dds__TFMessage__desc;
}

// The 4-byte values of field `name` of type `datatype`.
template <typename Value>
std::optional<std::vector<Value>> field4(const ReceivedCloud& cloud, const std::string& name,
                                         uint8_t datatype) {
  static_assert(sizeof(Value) == 4);
  // The bytes are later copied without swapping, so big-endian clouds are refused, and with height
  // 1 the width alone is the number of points.
  if (cloud.is_bigendian || cloud.height != 1) {
    return std::nullopt;
  }
  for (const ReceivedField& field : cloud.fields) {
    if (field.name != name) {
      continue;
    }
    // The test for a step below 4 must come before the subtraction, which is unsigned: a step of 2
    // would wrap to 4294967294 and let any offset near it pass. With a step of 16, offset 12 is
    // the last that fits. The product is taken in 64 bits so that a large width times step cannot
    // wrap below the data size.
    if (field.datatype != datatype || field.count != 1 || cloud.point_step < 4 ||
        field.offset > cloud.point_step - 4 ||
        uint64_t{cloud.width} * cloud.point_step > cloud.data.size()) {
      return std::nullopt;
    }
    std::vector<Value> values(cloud.width);
    for (uint32_t k = 0; k < cloud.width; ++k) {
      // Point 2 with step 16 and offset 4 starts at byte 36. memcpy is used because a field need
      // not be aligned for its type.
      std::memcpy(&values[k], cloud.data.data() + size_t{k} * cloud.point_step + field.offset, 4);
    }
    return values;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint32_t>> uint32Field(const ReceivedCloud& cloud,
                                                 const std::string& name) {
  return field4<uint32_t>(cloud, name, 6);  // UINT32
}

std::optional<std::vector<float>> float32Field(const ReceivedCloud& cloud,
                                               const std::string& name) {
  return field4<float>(cloud, name, 7);  // FLOAT32
}

RosSubscriber::RosSubscriber(uint32_t domain, const std::string& dds_topic, Kind kind,
                             bool reliable, int32_t depth)
    : kind_(kind) {
  participant_ = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  check(participant_, "participant");
  topic_ = dds_create_topic(participant_, descriptorOf(kind), dds_topic.c_str(), nullptr, nullptr);
  check(topic_, "topic");
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_SECS(1));
  // Transient local lets a reader that joins late still receive transforms published before it
  // existed; it does not match a volatile writer.
  dds_qset_durability(
      qos, kind == Kind::kTransforms ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  // The history bounds what waits between two polls: once an instance holds this many samples, a
  // newer one pushes out the oldest.
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
  reader_ = dds_create_reader(participant_, topic_, qos, nullptr);
  // The reader keeps its own copy of the settings, and freeing them before the check avoids a leak
  // when that check throws.
  dds_delete_qos(qos);
  check(reader_, "reader");
}

RosSubscriber::~RosSubscriber() {
  // Deleting the participant also deletes the topic and reader created under it.
  dds_delete(participant_);
}

void RosSubscriber::poll() {
  constexpr size_t kBatch = 16;
  // Null pointers ask dds_take to lend its own sample memory instead of filling buffers supplied
  // here.
  void* samples[kBatch] = {};
  dds_sample_info_t infos[kBatch];
  for (;;) {
    // Taking removes samples from the reader, so repeated batches end at 0. A negative error code
    // ends the loop too, without being reported.
    const dds_return_t n = dds_take(reader_, samples, infos, kBatch, kBatch);
    if (n <= 0) {
      return;
    }
    for (dds_return_t i = 0; i < n; ++i) {
      // Such an entry reports only a state change, for example a writer going away, and has no
      // message to copy or count.
      if (!infos[i].valid_data) {
        continue;
      }
      ++messages_;
      if (kind_ == Kind::kScan) {
        const auto& m = *static_cast<const sensor_msgs_msg_dds__LaserScan_*>(samples[i]);
        ReceivedScan scan;
        // This is the time of the copy, not of arrival, so it includes any wait for the next poll.
        scan.taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        scan.stamp = timeOf(m.header.stamp);
        scan.frame_id = text(m.header.frame_id);
        scan.angle_min = m.angle_min;
        scan.angle_max = m.angle_max;
        scan.angle_increment = m.angle_increment;
        scan.time_increment = m.time_increment;
        scan.scan_time = m.scan_time;
        scan.range_min = m.range_min;
        scan.range_max = m.range_max;
        scan.ranges = elements(m.ranges);
        scan.intensities = elements(m.intensities);
        scans.push_back(std::move(scan));
      } else if (kind_ == Kind::kCloud) {
        const auto& m = *static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(samples[i]);
        ReceivedCloud cloud;
        cloud.stamp = timeOf(m.header.stamp);
        cloud.frame_id = text(m.header.frame_id);
        cloud.height = m.height;
        cloud.width = m.width;
        cloud.point_step = m.point_step;
        cloud.row_step = m.row_step;
        cloud.is_bigendian = m.is_bigendian;
        cloud.is_dense = m.is_dense;
        for (uint32_t f = 0; f < m.fields._length; ++f) {
          const auto& field = m.fields._buffer[f];
          cloud.fields.push_back({text(field.name), field.offset, field.datatype, field.count});
        }
        cloud.data = elements(m.data);
        clouds.push_back(std::move(cloud));
      } else {
        const auto& m = *static_cast<const tf2_msgs_msg_dds__TFMessage_*>(samples[i]);
        // A new message replaces the previous transforms rather than adding to them, so the
        // vector's size does not tell how many messages came.
        transforms.clear();
        for (uint32_t t = 0; t < m.transforms._length; ++t) {
          const auto& stamped = m.transforms._buffer[t];
          const auto& tr = stamped.transform;
          transforms.push_back({text(stamped.header.frame_id), text(stamped.child_frame_id),
                                tr.translation.x, tr.translation.y, tr.translation.z, tr.rotation.x,
                                tr.rotation.y, tr.rotation.z, tr.rotation.w});
        }
      }
    }
    // Must follow the copying above, as the sample pointers are invalid afterwards.
    dds_return_loan(reader_, samples, n);
  }
}

// The count covers all messages since construction, not since this call: after 5 messages,
// waitFor(5) succeeds at once. Polling comes before the deadline test, so even a zero timeout
// takes what is already there.
bool RosSubscriber::waitFor(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    poll();
    if (messages_ >= count) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

size_t RosSubscriber::received() const {
  return messages_;
}

uint32_t RosSubscriber::matchedWriters() const {
  dds_subscription_matched_status_t status{};
  dds_get_subscription_matched_status(reader_, &status);
  return status.current_count;
}

// The total is cumulative and does not fall when such a writer leaves, unlike the current count in
// matchedWriters().
uint32_t RosSubscriber::incompatibleWriters() const {
  dds_requested_incompatible_qos_status_t status{};
  dds_get_requested_incompatible_qos_status(reader_, &status);
  return status.total_count;
}

}  // namespace tavi_test
