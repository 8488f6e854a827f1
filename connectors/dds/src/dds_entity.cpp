#include "dds_entity.h"

#include <fcntl.h>
#include <sys/select.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavi_lidar::dds_detail {

namespace {

// The DDS library opens a domain's sockets and wake-up pipe (five
// descriptors) when the process's first participant of that domain is
// created, and watches them with select(), which aborts the process for a
// descriptor at or above FD_SETSIZE. The kernel hands out the lowest free
// descriptors, so this many free below FD_SETSIZE keep them there, with room
// for descriptors another thread opens meanwhile.
constexpr int kDomainDescriptors = 16;

int freeDescriptorsBelowSelectLimit() {
  int free = 0;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      ++free;
    }
  }
  return free;
}

// Throws, before the DDS library would abort, when a new domain's
// descriptors could land at or above FD_SETSIZE.
void checkRoomForDomain(uint32_t domain) {
  const auto id = static_cast<dds_domainid_t>(domain);
  if (dds_lookup_participant(id, nullptr, 0) > 0) {
    return;  // the domain is open already: no new descriptors
  }
  const int free = freeDescriptorsBelowSelectLimit();
  if (free >= kDomainDescriptors) {
    return;
  }
  throw std::runtime_error(
      "DDS: cannot create the participant of domain " + std::to_string(domain) +
      ": the DDS library watches its sockets with select(), which takes only descriptors below " +
      std::to_string(FD_SETSIZE) + ", and " + std::to_string(free) + " of those are free (" +
      std::to_string(kDomainDescriptors) +
      " wanted); make the DDS publishers, or a DdsParticipant, before the devices");
}

}  // namespace

DdsEntity::DdsEntity(dds_entity_t handle, const char* what) : handle_(handle) {
  if (handle_ < 0) {
    const dds_return_t code = handle_;
    handle_ = 0;
    throw std::runtime_error(std::string("DDS: ") + what + ": " + dds_strretcode(code));
  }
}

DdsEntity::~DdsEntity() {
  reset();
}

DdsEntity::DdsEntity(DdsEntity&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

DdsEntity& DdsEntity::operator=(DdsEntity&& other) noexcept {
  // Without this check a self-move would delete the entity it is meant to keep.
  if (this != &other) {
    reset();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

void DdsEntity::reset() {
  if (handle_ > 0) {
    dds_delete(handle_);
  }
  handle_ = 0;
}

std::shared_ptr<DdsEntity> sharedParticipant(uint32_t domain) {
  static std::mutex mutex;
  static std::map<uint32_t, std::weak_ptr<DdsEntity>> participants;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto existing = participants[domain].lock()) {
    return existing;
  }
  checkRoomForDomain(domain);
  auto participant = std::make_shared<DdsEntity>(
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr),
      "create participant");
  participants[domain] = participant;
  return participant;
}

QosPtr makeQos(bool reliable, bool transient_local, int32_t depth) {
  QosPtr qos(dds_create_qos());
  // The 100 ms is the longest a reliable write may block when the writer has no room.
  dds_qset_reliability(qos.get(), reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  dds_qset_durability(qos.get(),
                      transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(qos.get(), 1, &xcdr1);
  return qos;
}

}  // namespace tavi_lidar::dds_detail
