#include "detail/device/tcp_reconnection.h"

#include <utility>

#include "detail/device/channel_wiring.h"
#include "detail/device/command_exchange.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {

TcpReconnection::TcpReconnection(CommandExchange& exchange, Steps steps)
    : exchange_(exchange), steps_(std::move(steps)) {}

void TcpReconnection::watch(NetworkComm& comm, bool single_port, std::string name, bool recover) {
  if (comm.getProtocolType() != LidarProtocolType::TCP) {
    return;
  }
  name_ = std::move(name);
  recover_ = recover;
  if (recover_) {
    worker_.start([this] { recoverAfterReconnection(); });
  }
  onCommandChannelConnected(comm, single_port, [this] {
    // Loop thread, before the first bytes of the new connection: a half
    // packet of the old stream must not swallow the start of the new one.
    steps_.resetStream();
    // A connection made while init() runs is served by init() itself.
    if (recover_ && steps_.initialized()) {
      worker_.request();
    }
  });
}

void TcpReconnection::recoverAfterReconnection() {
  if (!steps_.initialized()) {
    return;
  }
  if (exchange_.failFast()) {
    // The heartbeat has found the lidar away; it recovers once the lidar
    // answers it, which it can now.
    return;
  }
  TAVI_LOG_INFO("Device {}: TCP connection re-established, recovering the connection", name_);
  steps_.recover(steps_.streamWanted());
}

void TcpReconnection::stop() {
  if (!worker_.running()) {
    return;
  }
  // A recovery under way against a lidar that does not answer would hold
  // the teardown for several exchanges: let its exchanges fail at once.
  const bool fail_fast = exchange_.failFast();
  exchange_.setFailFast(true);
  worker_.stop();
  exchange_.setFailFast(fail_fast);
}

}  // namespace tavi_lidar::detail
