#include "detail/device/stream_watch.h"

#include <algorithm>
#include <utility>

#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

using std::chrono::milliseconds;

// How often the heartbeat thread looks: a fraction of the interval, bounded.
constexpr milliseconds kShortestLook{10};
constexpr milliseconds kLongestLook{250};

}  // namespace

StreamWatch::StreamWatch(std::string name, Steps steps)
    : name_(std::move(name)),
      steps_(std::move(steps)),
      packets_(steps_.scanPackets()),
      since_(std::chrono::steady_clock::now()) {}

milliseconds StreamWatch::lookInterval(int64_t stream_silence_ms) {
  return stream_silence_ms > 0
             ? std::clamp(milliseconds(stream_silence_ms / 4), kShortestLook, kLongestLook)
             : kLongestLook;
}

void StreamWatch::look() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t packets = steps_.scanPackets();
  // Silence counts only while streaming towards a lidar that answers.
  if (!steps_.watched() || packets != packets_) {
    packets_ = packets;
    since_ = now;
    return;
  }
  const milliseconds silence = steps_.silence();
  if (now - since_ < silence) {
    return;
  }
  since_ = now;  // at most one restart per interval
  restart(silence);
}

void StreamWatch::restart(milliseconds silence) {
  // A recovery under way restores the stream itself.
  std::unique_lock<std::mutex> recovering = steps_.holdRecovery();
  if (!recovering.owns_lock()) {
    return;
  }
  std::lock_guard<std::mutex> switching(*steps_.streamSwitch);
  if (!steps_.streamWanted()) {
    return;  // stopped by the host meanwhile, or a stop of the host's failed
  }
  TAVI_LOG_WARN("Device {} has received no scan data for {} ms: re-enabling streaming", name_,
                silence.count());
  // A lidar that rebooted also lost its scan speed.
  const uint32_t speed = steps_.speedRpm();
  if (speed != 0) {
    if (!steps_.writeScanSpeed(speed)) {
      TAVI_LOG_WARN("Device {}: streaming could not be re-enabled", name_);
      return;
    }
  }
  if (!steps_.start()) {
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
