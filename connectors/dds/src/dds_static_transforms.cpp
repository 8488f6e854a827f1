/*
 * Publishes a fixed set of frame transforms once, when the object is constructed, and keeps the
 * writer alive so that readers joining later still receive them. The constructor resolves the
 * domain, creates the topic and a transient-local writer, and writes one message holding the whole
 * list. No thread or timer is involved, so the object has to be kept for as long as late readers
 * should be served. ddsMountTransforms() produces such a list from a manager configuration file.
 */
#include <tavi_lidar/dds_publisher.h>
#include <tavi_lidar/robot_frames.h>

#include <chrono>

#include "dds_entity.h"
#include "detail/log.h"
#include "ros_messages.h"
#include "scan_message.h"

namespace tavi_lidar {

namespace dds_detail {

namespace {

// mountRotation() does the conversion from the pose; this only moves its four components into the
// message type.
geometry_msgs_msg_dds__Quaternion_ quaternionOf(const MountPose& pose) {
  const Rotation rotation = mountRotation(pose);
  geometry_msgs_msg_dds__Quaternion_ q{};
  q.w = rotation.w;
  q.x = rotation.x;
  q.y = rotation.y;
  q.z = rotation.z;
  return q;
}

}  // namespace

class DdsStaticTransformsImpl {
 public:
  // A bad domain or a failure to create an entity throws; a failed write is only logged, and the
  // object then exists without having published.
  DdsStaticTransformsImpl(std::vector<DdsStaticTransform> transforms, int domain)
      : transforms_(std::move(transforms)) {
    const uint32_t domain_id = ddsDomainId(domain);
    participant_ = sharedParticipant(domain_id);
    topic_ = DdsEntity(dds_create_topic(participant_->get(), &tf2_msgs_msg_dds__TFMessage__desc,
                                        "rt/tf_static", nullptr, nullptr),
                       "create topic");
    // The ROS convention for static transforms: late joiners get them.
    const QosPtr qos = makeQos(true, true, 1);
    // Reliable, transient local and depth 1: one stored sample is enough, because all transforms
    // travel in a single message.
    writer_ = DdsEntity(dds_create_writer(participant_->get(), topic_.get(), qos.get(), nullptr),
                        "create writer");
    write();
    TAVI_LOG_INFO("dds publisher: {} static transforms on rt/tf_static (domain {})",
                  transforms_.size(), domain_id);
  }

  ~DdsStaticTransformsImpl() {
    // The writer goes before the topic it uses, and both before this object's share of the
    // participant, which other publishers of the domain may still hold.
    writer_.reset();
    topic_.reset();
    participant_.reset();
  }

  DdsStaticTransformsImpl(const DdsStaticTransformsImpl&) = delete;
  DdsStaticTransformsImpl& operator=(const DdsStaticTransformsImpl&) = delete;

  const std::vector<DdsStaticTransform>& transforms() const { return transforms_; }

 private:
  // Builds the message from borrowed memory: the texts belong to transforms_ and the array to the
  // local vector, so both must stay unchanged until dds_write() returns.
  void write() {
    // Read once, so that all transforms carry the same stamp.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Sized up front with zeroed elements, one for each transform in the same order.
    std::vector<geometry_msgs_msg_dds__TransformStamped_> stamped(transforms_.size());
    for (size_t i = 0; i < transforms_.size(); ++i) {
      const DdsStaticTransform& transform = transforms_[i];
      geometry_msgs_msg_dds__TransformStamped_& out = stamped[i];
      out.header.stamp = stampOf(now.count());
      // The DDS library only reads the texts while writing.
      out.header.frame_id = const_cast<char*>(transform.parent_frame.c_str());
      out.child_frame_id = const_cast<char*>(transform.child_frame.c_str());
      out.transform.translation.x = transform.pose.x;
      out.transform.translation.y = transform.pose.y;
      out.transform.translation.z = transform.pose.z;
      out.transform.rotation = quaternionOf(transform.pose);
    }
    tf2_msgs_msg_dds__TFMessage_ message{};
    message.transforms._maximum = static_cast<uint32_t>(stamped.size());
    message.transforms._length = static_cast<uint32_t>(stamped.size());
    message.transforms._buffer = stamped.data();
    // Tells the DDS library that the buffer is not its own to free; the vector releases it.
    message.transforms._release = false;
    // An empty list is written too, as a message of length 0.
    if (const dds_return_t code = dds_write(writer_.get(), &message); code != DDS_RETCODE_OK) {
      TAVI_LOG_ERROR("dds publisher: writing rt/tf_static failed: {}", dds_strretcode(code));
    }
  }

  std::vector<DdsStaticTransform> transforms_;
  std::shared_ptr<DdsEntity> participant_;
  DdsEntity topic_;
  DdsEntity writer_;
};

}  // namespace dds_detail

DdsStaticTransforms::DdsStaticTransforms(std::vector<DdsStaticTransform> transforms, int domain)
    : impl_(std::make_unique<dds_detail::DdsStaticTransformsImpl>(std::move(transforms), domain)) {}

DdsStaticTransforms::~DdsStaticTransforms() = default;

const std::vector<DdsStaticTransform>& DdsStaticTransforms::transforms() const {
  return impl_->transforms();
}

// Reads the device frames from the configuration file, lets mountTransforms() relate them to
// base_frame, and copies the results in the same order. Nothing is published until the list is
// given to DdsStaticTransforms.
std::vector<DdsStaticTransform> ddsMountTransforms(const std::string& managerConfigFile,
                                                   const std::string& base_frame) {
  std::vector<DdsStaticTransform> transforms;
  for (const FrameTransform& transform :
       mountTransforms(readDeviceFrames(managerConfigFile), base_frame)) {
    transforms.push_back({transform.parent_frame, transform.child_frame, transform.pose});
  }
  return transforms;
}

}  // namespace tavi_lidar
