/*
 * Null-checks the shared settings, then passes the object itself to createFrom, which builds the
 * engine.
 */
#include "detail/network_comm/network_comm_factory.h"

#include <tavi_lidar/check.h>

namespace tavi_lidar::detail {

std::unique_ptr<NetworkComm> NetworkCommFactory::create(
    const std::shared_ptr<NetworkConfig>& config) {
  return createFrom(*TAVI_CHECK_NOTNULL(config));
}

}  // namespace tavi_lidar::detail
