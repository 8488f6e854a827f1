// A device released on one of its own threads: inside a frame callback or an
// observer (transport thread) or a connection callback (heartbeat thread).
#include "detail/device/device_impl.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {

bool DeviceImpl::isOwnThread() const {
  return (network_comm_ && network_comm_->isLoopThread()) || heartbeat_.isHeartbeatThread();
}

void DeviceImpl::orphan() {
  orphaned_ = true;
  TAVI_LOG_INFO(
      "Device {} released inside its own callback: its teardown continues on a library "
      "thread",
      name_);
}

}  // namespace tavi_lidar::detail
