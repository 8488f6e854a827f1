/*
 * Holds a share of one domain's participant, which lives at least as long as this object.
 */
#include <tavi_lidar/dds_publisher.h>

#include "dds_entity.h"

namespace tavi_lidar {

DdsParticipant::DdsParticipant(int domain)
    : domain_(ddsDomainId(domain)), participant_(dds_detail::sharedParticipant(domain_)) {}

DdsParticipant::~DdsParticipant() = default;

}  // namespace tavi_lidar
