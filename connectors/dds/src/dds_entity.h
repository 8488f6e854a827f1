#pragma once

// Ownership of the DDS library's entities: a handle deleted once, and one
// participant per domain shared by every writer of the process, as ROS 2
// nodes of one process share theirs.

#include <dds/dds.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavi_lidar::dds_detail {

class DdsEntity {
 public:
  DdsEntity() = default;
  // Takes a handle (or a negative return code, which it reports as
  // std::runtime_error("DDS: <what>: <reason>")).
  DdsEntity(dds_entity_t handle, const char* what);
  ~DdsEntity();
  DdsEntity(DdsEntity&& other) noexcept;
  DdsEntity& operator=(DdsEntity&& other) noexcept;
  DdsEntity(const DdsEntity&) = delete;
  DdsEntity& operator=(const DdsEntity&) = delete;

  dds_entity_t get() const { return handle_; }
  // Deletes the entity (and its children) now.
  void reset();

 private:
  dds_entity_t handle_ = 0;
};

// The participant of `domain`, created on first use and deleted with its
// last user. Throws std::runtime_error ("DDS: ...") instead of creating a
// domain whose descriptors would be past the DDS library's select() limit
// (fewer than a few descriptors below FD_SETSIZE free).
std::shared_ptr<DdsEntity> sharedParticipant(uint32_t domain);

// Writer and reader QoS of the ROS conventions: history keep last `depth`,
// plain CDR.
struct QosDeleter {
  void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using QosPtr = std::unique_ptr<dds_qos_t, QosDeleter>;
QosPtr makeQos(bool reliable, bool transient_local, int32_t depth);

}  // namespace tavi_lidar::dds_detail
