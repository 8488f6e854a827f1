#include "detail/device/stream_switch.h"

#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/types.h>

#include <array>

#include "detail/byte_order.h"
#include "detail/device/command_exchange.h"
#include "detail/device/heartbeat.h"
#include "detail/device/option_access.h"
#include "detail/device/receive_path.h"
#include "detail/device/scan_assembler.h"
#include "detail/frame/frame_dispatcher.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {
namespace {

std::array<uint8_t, 4> be32(uint32_t value) {
  std::array<uint8_t, 4> bytes{};
  writeBe32(bytes.data(), value);
  return bytes;
}

}  // namespace

bool StreamSwitch::refusedHere(const char* operation) const {
  if (comm_ == nullptr || !comm_->isLoopThread()) {
    return false;
  }
  TAVI_LOG_ERROR(
      "Device {}: {}() inside a frame callback is refused: the lidar's answer could only "
      "arrive on the thread that runs the callback",
      name_, operation);
  return true;
}

int StreamSwitch::start() {
  if (refusedHere("start")) {
    return 1;
  }
  TAVI_LOG_INFO("Starting device: {}", name_);
  const auto off = be32(0);
  options_.set(LidarOption::ENABLE_STREAMING, off.data(), off.size());
  // The lidar may send the first block right behind its answer, before this
  // thread runs again: accept scan data from the moment the request leaves.
  assembler_.resyncFrameIds();
  const bool was_streaming = streaming_.exchange(true);
  const auto on = be32(1);
  const int result = options_.set(LidarOption::ENABLE_STREAMING, on.data(), on.size());
  if (result != 0) {
    streaming_ = was_streaming;
    TAVI_LOG_ERROR("Failed to start device: {}", name_);
    return result;
  }
  stop_pending_ = false;
  TAVI_LOG_INFO("Device {} started", name_);
  return 0;
}

int StreamSwitch::stop(bool tearing_down) {
  // A stream restart under way finishes first, so that it cannot switch the
  // stream back on behind this stop. Not on the transport thread, whose
  // packets that restart's exchanges wait for.
  std::unique_lock<std::mutex> switching(switch_mutex_, std::defer_lock);
  if (comm_ == nullptr || !comm_->isLoopThread()) {
    switching.lock();
  } else if (streaming_ && refusedHere("stop")) {
    return 1;
  }
  if (!streaming_) {
    TAVI_LOG_INFO("Device {} is not started", name_);
    return 0;
  }
  const auto off = be32(0);
  const bool away = exchange_.connectionLost() || exchange_.failFast() ||
                    (heartbeat_ != nullptr && heartbeat_->foundAway()) ||
                    (tearing_down && !exchange_.lastAnswered());
  int result = 0;
  if (away) {
    TAVI_LOG_WARN("Device {} does not answer: the stop is sent without waiting for an answer",
                  name_);
    exchange_.sendOnly(static_cast<uint16_t>(LidarCommandInterface::ENABLE_STREAMING), off.data(),
                       off.size());
    result = 1;
  } else {
    result = options_.set(LidarOption::ENABLE_STREAMING, off.data(), off.size());
  }
  if (result != 0) {
    TAVI_LOG_ERROR("Failed to stop device: {}", name_);
    // The lidar is away or its connection is down: do not switch its stream
    // back on when it returns.
    stop_pending_ = true;
    if (exchange_.failFast()) {
      resume_ = false;
    }
    return result;
  }
  streaming_ = false;
  stop_pending_ = false;
  // A packet already past the streaming test finishes before stop() returns
  // (unless stop() runs inside a frame callback, on that very thread).
  if (!frames_.isPublishingThread()) {
    receive_path_.waitForScanPacket();
  }
  TAVI_LOG_INFO("Device {} stopped", name_);
  return 0;
}

}  // namespace tavi_lidar::detail
