/*
 * Leads two routes into one recovery sequence. On the heartbeat's route, lost() makes exchanges
 * fail fast and regained() calls recover(); on the TCP route, tcp_reconnection_ calls back through
 * the steps built here. configure() decides which routes are on, so it must come before
 * watchStream(), lost() and regained(). Both routes meet at mutex_, which admits one recovery at a
 * time.
 */
#include "detail/device/recovery.h"

#include <utility>

#include "detail/device/channel_wiring.h"
#include "detail/device/command_exchange.h"
#include "detail/device/handshake.h"
#include "detail/device/heartbeat.h"
#include "detail/device/receive_path.h"
#include "detail/device/scan_settings.h"
#include "detail/device/stream_switch.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {
namespace {

// Runs while `recovery` is still being constructed, so the steps only keep references and nothing
// is called on it here.
TcpReconnection::Steps reconnectionSteps(Recovery& recovery, const DeviceParts& parts) {
  // `parts` is the recovery's own copy, which lives as long as the steps.
  TcpReconnection::Steps steps;
  // Clears the flag that the channel-lost callback in configure() sets; otherwise exchanges would
  // still be treated as having no connection.
  steps.resetStream = [&parts] {
    parts.exchange.setConnectionLost(false);
    parts.receive_path.resetStream();
  };
  steps.initialized = [&recovery] { return recovery.armed(); };
  steps.streamWanted = [&stream = parts.stream] { return stream.wanted(); };
  steps.recover = [&recovery](bool resume_streaming) { recovery.recover(resume_streaming); };
  return steps;
}

}  // namespace

// The steps get the member parts_, not the parameter, because they keep a reference to it. parts_
// is declared before tcp_reconnection_ and so is ready by then.
Recovery::Recovery(const DeviceParts& parts)
    : parts_(parts), tcp_reconnection_(parts.exchange, reconnectionSteps(*this, parts_)) {}

// The worker's steps use this object's members, so it has to end before the first of them is
// destroyed.
Recovery::~Recovery() {
  tcp_reconnection_.join();
}

void Recovery::configure(const std::string& name, const DeviceParams& params, NetworkComm& comm,
                         bool single_port) {
  name_ = name;
  comm_ = &comm;
  single_port_ = single_port;
  if (params.recover_connection) {
    // The two flags are independent: TCP with a heartbeat sets both, while neither is set without
    // TCP and without a heartbeat, which ends in the warning below.
    on_heartbeat_ = params.enable_heartbeat;
    on_reconnect_ = comm.getProtocolType() == LidarProtocolType::TCP;
    if (on_heartbeat_) {
      TAVI_LOG_INFO("Device {} recovers its connection when the lidar answers again", name_);
    } else if (on_reconnect_) {
      TAVI_LOG_INFO(
          "Device {} recovers its connection when its TCP connection is re-established; "
          "without enable_heartbeat a lidar that stops answering is not detected",
          name_);
    } else {
      TAVI_LOG_WARN("Device {}: recover_connection needs enable_heartbeat; recovery is off", name_);
    }
  }
  // Called with recovery off as well, since a new connection needs its stream reset in either
  // case.
  tcp_reconnection_.watch(comm, single_port, name_, on_reconnect_);
  if (comm.getProtocolType() == LidarProtocolType::TCP) {
    // A lost connection answers nothing: the exchanges waiting on it fail at
    // once, and the heartbeat counts the loss as a miss at once.
    onCommandChannelLost(comm, single_port, [this] {
      parts_.exchange.setConnectionLost(true);
      parts_.heartbeat.noteExchange(false);
    });
  }
}

void Recovery::watchStream(const DeviceParams& params, bool single_line) {
  if (!on_heartbeat_ || !single_line) {
    return;
  }
  // Shares mutex_ so that a stream restart and a recovery exclude each other. Created before the
  // periodic task is set, which dereferences it.
  stream_watch_ = std::make_unique<StreamWatch>(name_, params.stream_silence_ms, parts_, mutex_);
  parts_.heartbeat.setPeriodicTask([this] { stream_watch_->look(); },
                                   StreamWatch::lookInterval(params.stream_silence_ms));
}

void Recovery::disarm() {
  // Cleared before the transport is held, so armed() already reads false by then. comm_ is null if
  // configure() never ran.
  armed_ = false;
  if (comm_ != nullptr) {
    comm_->holdReconnection();
  }
}

void Recovery::lost(const std::string& reason) {
  if (!on_heartbeat_) {
    return;
  }
  parts_.stream.noteLost();
  // Stays on until recover() switches it off.
  parts_.exchange.setFailFast(true);
  TAVI_LOG_WARN(
      "Device {} is unreachable ({}); command exchanges fail at once until it "
      "answers again",
      name_, reason);
  if (armed_ && comm_ != nullptr && comm_->getProtocolType() == LidarProtocolType::TCP) {
    // A peer that accepted and went quiet may keep the connection open for
    // ever: connect anew, and the lidar is recovered once it answers again.
    reconnectCommandChannel(*comm_, single_port_, "the lidar does not answer");
  }
}

bool Recovery::regained() {
  if (!on_heartbeat_ || !armed_) {
    return true;
  }
  TAVI_LOG_INFO("Device {} answers again: recovering the connection", name_);
  return recover(parts_.stream.resumeAfterLoss());
}

bool Recovery::recover(bool resume_streaming) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool complete = true;
  // A failed step does not end the sequence: it is noted in `complete`, and the later steps still
  // run to restore what they can.
  if (parts_.handshake.connect() != 0) {
    TAVI_LOG_WARN("Recovery of device {}: the connection handshake failed", name_);
    complete = false;
  }
  parts_.handshake.loadDeviceInfo();
  parts_.scan_settings.readWorkMode();
  if (resume_streaming) {
    const uint32_t speed = parts_.scan_settings.speedRpm();
    // A speed of 0 is not written and does not make the recovery incomplete.
    if (speed != 0) {
      if (parts_.scan_settings.writeSpeed(speed) == 0) {
        TAVI_LOG_INFO("Recovery of device {}: scan speed {} RPM restored", name_, speed);
      } else {
        TAVI_LOG_WARN("Recovery of device {}: the scan speed could not be restored", name_);
        complete = false;
      }
    }
    // Follows the speed write, and is tried even when that write failed.
    if (parts_.stream.start() == 0) {
      TAVI_LOG_INFO("Recovery of device {}: streaming restored", name_);
    } else {
      TAVI_LOG_WARN("Recovery of device {}: streaming could not be restored", name_);
      complete = false;
    }
  } else if (parts_.stream.streaming()) {
    // Stopped by the host while the lidar was away.
    parts_.stream.stop();
  }
  // Lifted after an incomplete recovery too, as the lidar answers again and the host's exchanges
  // should reach it.
  parts_.exchange.setFailFast(false);
  if (complete) {
    // Relaxed order is enough for a tally that no other data depends on.
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    TAVI_LOG_INFO("Device {} recovered", name_);
  } else {
    TAVI_LOG_WARN("Device {} answers, but its recovery is incomplete", name_);
  }
  return complete;
}

}  // namespace tavi_lidar::detail
