// What a device does when its TCP connection comes up again: the transport
// reconnects by itself; the device drops what it kept of the old stream and,
// with recover_connection, repeats the same recovery as when a lost lidar
// answers the heartbeat again.
#include "detail/device/device_impl.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {

void DeviceImpl::watchTcpReconnections() {
  if (network_comm_->getProtocolType() != LidarProtocolType::TCP) {
    return;
  }
  if (recover_on_reconnect_) {
    // Recovery performs exchanges: never on the loop thread.
    reconnect_recovery_.start([this] { recoverAfterReconnection(); });
  }
  auto connected = [this] {
    // Loop thread, before the first bytes of the new connection: a half
    // packet of the old stream must not swallow the start of the new one.
    receive_path_.resetStream();
    // A connection made while init() runs is served by init() itself.
    if (recover_on_reconnect_ && initialized_) {
      reconnect_recovery_.request();
    }
  };
  // Packets are only read on the command channel (or the single one).
  if (network_config_->isSinglePort()) {
    network_comm_->setOnConnectedCallback(connected);
  } else {
    network_comm_->setOnConnectedCallback(LidarChannelType::COMMAND, connected);
  }
}

void DeviceImpl::recoverAfterReconnection() {
  if (!initialized_) {
    return;
  }
  if (command_exchange_.failFast()) {
    // The heartbeat has found the lidar away; it recovers once the lidar
    // answers it, which it can now.
    return;
  }
  TAVI_LOG_INFO("Device {}: TCP connection re-established, recovering the connection", name_);
  resume_streaming_ = streaming_.load() && !stop_pending_.load();
  recover();
}

void DeviceImpl::stopTcpReconnectionRecovery() {
  if (!reconnect_recovery_.running()) {
    return;
  }
  // A recovery under way against a lidar that does not answer would hold
  // the teardown for several exchanges: let its exchanges fail at once.
  const bool fail_fast = command_exchange_.failFast();
  command_exchange_.setFailFast(true);
  reconnect_recovery_.stop();
  command_exchange_.setFailFast(fail_fast);
}

}  // namespace tavi_lidar::detail
