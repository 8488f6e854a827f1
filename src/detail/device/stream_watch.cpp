#include "detail/device/stream_watch.h"

#include <algorithm>
#include <utility>

#include "detail/device/command_exchange.h"
#include "detail/device/heartbeat.h"
#include "detail/device/receive_path.h"
#include "detail/device/scan_settings.h"
#include "detail/device/stream_silence.h"
#include "detail/device/stream_switch.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

using std::chrono::milliseconds;

// How often the heartbeat thread looks: a fraction of the interval, bounded.
constexpr milliseconds kShortestLook{10};
constexpr milliseconds kLongestLook{250};

}  // namespace

StreamWatch::StreamWatch(std::string name, int64_t silence_ms, const DeviceParts& parts,
                         std::mutex& recovering)
    : name_(std::move(name)),
      silence_ms_(silence_ms),
      parts_(parts),
      recovering_(recovering),
      packets_(scanPackets()),
      since_(std::chrono::steady_clock::now()) {}

uint64_t StreamWatch::scanPackets() const {
  return scanPacketsIn(parts_.receive_path.counters());
}

milliseconds StreamWatch::lookInterval(int64_t stream_silence_ms) {
  return stream_silence_ms > 0
             ? std::clamp(milliseconds(stream_silence_ms / 4), kShortestLook, kLongestLook)
             : kLongestLook;
}

void StreamWatch::look() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t packets = scanPackets();
  // Silence counts only while streaming towards a lidar that answers; an
  // unreachable one is the recovery's business.
  const bool watched =
      parts_.stream.streaming() && parts_.heartbeat.reachable() && !parts_.exchange.failFast();
  if (!watched || packets != packets_) {
    packets_ = packets;
    since_ = now;
    return;
  }
  const milliseconds silence = streamSilenceInterval(silence_ms_, parts_.scan_settings.speedRpm());
  if (now - since_ < silence) {
    return;
  }
  since_ = now;  // at most one restart per interval
  restart(silence);
}

void StreamWatch::restart(milliseconds silence) {
  // A recovery under way restores the stream itself.
  std::unique_lock<std::mutex> recovering(recovering_, std::try_to_lock);
  if (!recovering.owns_lock()) {
    return;
  }
  std::lock_guard<std::mutex> switching(parts_.stream.lock());
  if (!parts_.stream.wanted()) {
    return;  // stopped by the host meanwhile, or a stop of the host's failed
  }
  TAVI_LOG_WARN("Device {} has received no scan data for {} ms: re-enabling streaming", name_,
                silence.count());
  // A lidar that rebooted also lost its scan speed.
  const uint32_t speed = parts_.scan_settings.speedRpm();
  if (speed != 0) {
    if (parts_.scan_settings.writeSpeed(speed) != 0) {
      TAVI_LOG_WARN("Device {}: streaming could not be re-enabled", name_);
      return;
    }
  }
  if (parts_.stream.start() != 0) {
    TAVI_LOG_WARN("Device {}: streaming could not be re-enabled", name_);
    return;
  }
  restarts_.fetch_add(1, std::memory_order_relaxed);
  TAVI_LOG_INFO("Device {}: streaming re-enabled", name_);
}

uint64_t scanPacketsIn(const ReceiveCounters::Values& counters) {
  uint64_t total = 0;
  for (ReceiveCounter counter :
       {ReceiveCounter::scan_packets_accepted, ReceiveCounter::scan_packets_too_small,
        ReceiveCounter::scan_packets_past_received, ReceiveCounter::scan_packets_overflow}) {
    total += counters[static_cast<size_t>(counter)];
  }
  return total;
}

}  // namespace tavi_lidar::detail
