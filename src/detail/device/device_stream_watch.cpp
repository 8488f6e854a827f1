// Stream silence. A lidar that reboots between two heartbeats answers the
// next one as before, so no recovery runs, but it comes back with its stream
// off. With recovery on, the heartbeat thread watches the scan packets of a
// streaming single-line device and re-enables a stream that has gone silent
// while the lidar still answers.
#include <algorithm>

#include "detail/device/device_impl.h"
#include "detail/device/stream_silence.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

using std::chrono::milliseconds;

// How often the heartbeat thread looks: a fraction of the interval, bounded.
constexpr milliseconds kShortestLook{10};
constexpr milliseconds kLongestLook{250};

}  // namespace

void DeviceImpl::configureStreamWatch() {
  if (!recover_connection_ || type_ != LidarType::SINGLE_LINE) {
    return;
  }
  const int64_t configured = config_->getParams().stream_silence_ms;
  const milliseconds look =
      configured > 0 ? std::clamp(milliseconds(configured / 4), kShortestLook, kLongestLook)
                     : kLongestLook;
  stream_watch_ = {scanPacketsReceived(), std::chrono::steady_clock::now()};
  heartbeat_.setPeriodicTask([this] { watchStream(); }, look);
}

milliseconds DeviceImpl::streamSilence() const {
  return streamSilenceInterval(config_->getParams().stream_silence_ms, scan_speed_rpm_.load());
}

uint64_t DeviceImpl::scanPacketsReceived() const {
  const auto values = receive_path_.counters();
  uint64_t total = 0;
  for (ReceiveCounter counter :
       {ReceiveCounter::scan_packets_accepted, ReceiveCounter::scan_packets_too_small,
        ReceiveCounter::scan_packets_past_received, ReceiveCounter::scan_packets_overflow}) {
    total += values[static_cast<size_t>(counter)];
  }
  return total;
}

void DeviceImpl::watchStream() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t packets = scanPacketsReceived();
  // Silence counts only while streaming towards a lidar that answers; an
  // unreachable one is the recovery's business.
  if (!streaming_ || !heartbeat_.reachable() || command_exchange_.failFast() ||
      packets != stream_watch_.packets) {
    stream_watch_ = {packets, now};
    return;
  }
  const milliseconds silence = streamSilence();
  if (now - stream_watch_.since < silence) {
    return;
  }
  stream_watch_.since = now;  // at most one restart per interval
  restartStream(silence);
}

void DeviceImpl::restartStream(milliseconds silence) {
  // A recovery under way restores the stream itself.
  std::unique_lock<std::mutex> recovering = recovery_->tryHold();
  if (!recovering.owns_lock()) {
    return;
  }
  std::lock_guard<std::mutex> switching(stream_switch_mutex_);
  if (!streaming_ || stop_pending_) {
    return;  // stopped by the host meanwhile, or a stop of the host's failed
  }
  TAVI_LOG_WARN("Device {} has received no scan data for {} ms: re-enabling streaming", name_,
                silence.count());
  // A lidar that rebooted also lost its scan speed.
  const uint32_t speed = scan_speed_rpm_.load();
  if (speed != 0) {
    if (writeScanSpeed(speed) != 0) {
      TAVI_LOG_WARN("Device {}: streaming could not be re-enabled", name_);
      return;
    }
  }
  if (start() != 0) {
    TAVI_LOG_WARN("Device {}: streaming could not be re-enabled", name_);
    return;
  }
  stream_restarts_.fetch_add(1, std::memory_order_relaxed);
  TAVI_LOG_INFO("Device {}: streaming re-enabled", name_);
}

}  // namespace tavi_lidar::detail
