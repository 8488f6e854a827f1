/*
 * Brings a returning lidar back to the state the host wants by running the device's operations in
 * a fixed order under one mutex. A failed step is logged and makes the result false, but the later
 * steps still run.
 */
#include "detail/device/recovery.h"

#include <utility>

#include "detail/log.h"

namespace tavi_lidar::detail {

Recovery::Recovery(std::string name, Steps steps)
    : name_(std::move(name)), steps_(std::move(steps)) {}

bool Recovery::recover(const std::atomic<bool>& resume_streaming,
                       const std::atomic<uint32_t>& speed_rpm) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool complete = true;
  if (!steps_.handshake()) {
    TAVI_LOG_WARN("Recovery of device {}: the connection handshake failed", name_);
    complete = false;
  }
  steps_.reloadIdentity();
  // Both atomics come by reference and are read here, after the handshake and identity reads, so a
  // stop or speed change the host made during those is respected.
  if (resume_streaming) {
    const uint32_t speed = speed_rpm.load();
    // The speed is written before streaming starts; 0 means unknown and is skipped without making
    // the recovery incomplete.
    if (speed != 0) {
      if (steps_.writeScanSpeed(speed)) {
        TAVI_LOG_INFO("Recovery of device {}: scan speed {} RPM restored", name_, speed);
      } else {
        TAVI_LOG_WARN("Recovery of device {}: the scan speed could not be restored", name_);
        complete = false;
      }
    }
    if (steps_.start()) {
      TAVI_LOG_INFO("Recovery of device {}: streaming restored", name_);
    } else {
      TAVI_LOG_WARN("Recovery of device {}: streaming could not be restored", name_);
      complete = false;
    }
  } else if (steps_.streaming()) {
    // Stopped by the host while the lidar was away.
    steps_.stop();
  }
  // Done for an incomplete recovery too, so that command exchanges return to normal either way.
  steps_.endFailFast();
  if (complete) {
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    TAVI_LOG_INFO("Device {} recovered", name_);
  } else {
    TAVI_LOG_WARN("Device {} answers, but its recovery is incomplete", name_);
  }
  return complete;
}

}  // namespace tavi_lidar::detail
