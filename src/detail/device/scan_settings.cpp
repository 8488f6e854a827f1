/*
 * Keeps the last known scan speed and the assembler's block count in line with the lidar, by
 * reading its options, by writing a speed derived from the stream configuration, and by following
 * the option writes reported to onWritten(). Option values travel as four big-endian bytes.
 * writeSpeed() does not touch the cached speed itself; that changes on a nonzero read or through
 * onWritten(). setSingleLine() has to come before readWorkMode(), which otherwise returns without
 * reading anything.
 */
#include "detail/device/scan_settings.h"

#include <tavi_lidar/lidar_capabilities.h>
#include <tavi_lidar/stream_config.h>

#include <array>
#include <string>
#include <vector>

#include "detail/byte_order.h"
#include "detail/device/option_access.h"
#include "detail/device/scan_assembler.h"
#include "detail/log.h"
#include "detail/protocol/scan_block_count.h"

namespace tavi_lidar::detail {
namespace {

// "15, 20, 25, 30": the frequencies a warning offers instead.
std::string frequencyList(const std::vector<double>& frequencies) {
  std::string text;
  for (const double frequency : frequencies) {
    text += (text.empty() ? "" : ", ") + fmt::format("{}", frequency);
  }
  return text;
}

}  // namespace

void ScanSettings::readWorkMode() {
  if (!single_line_) {
    return;
  }
  std::array<uint8_t, 4> bytes{};
  size_t length = 0;
  options_.get(LidarOption::WORK_MODE, bytes.data(), bytes.size(), &length);
  const uint32_t work_mode = readBe32(bytes.data());
  assembler_.setBlockCount(scanBlockCountForWorkMode(work_mode));
  if (work_mode == kFineWorkMode) {
    TAVI_LOG_INFO("Work mode: 3, max scan block size: 90");
  } else {
    TAVI_LOG_INFO("Work mode: {}, max scan block size: 18", work_mode);
  }
}

int ScanSettings::applyStreams(const StreamConfig& streams,
                               const LidarCapabilitiesInterface& capabilities) {
  std::array<uint8_t, 4> speed_bytes{};
  size_t length = 0;
  options_.get(LidarOption::SCAN_SPEED, speed_bytes.data(), speed_bytes.size(), &length);
  const uint32_t current_speed = readBe32(speed_bytes.data());
  TAVI_LOG_INFO("Scan speed: {} RPM", current_speed);
  // Zero is also what the cleared buffer yields when nothing was read, so it does not replace a
  // speed known from before.
  if (current_speed != 0) {
    speed_rpm_ = current_speed;
  }

  // The order is a priority: the first enabled stream with a supported frequency decides the speed
  // and ends the loop. If none qualifies, nothing is written and the result is 0.
  for (LidarStreamType stream :
       {LidarStreamType::SCAN, LidarStreamType::RESERVED, LidarStreamType::POINT_CLOUD}) {
    if (!streams.isStreamEnabled(stream)) {
      continue;
    }
    const double frequency = streams.getStreamFrequency(stream);
    if (!capabilities.isStreamFreqSupported(stream, frequency)) {
      if (capabilities.isStreamSupported(stream)) {
        // Streaming still starts, at the speed the lidar has.
        TAVI_LOG_WARN("Scan frequency {} Hz is not supported ({} Hz); the scan speed stays {} RPM",
                      frequency, frequencyList(capabilities.supportedStreamFrequencies(stream)),
                      current_speed);
      }
      continue;
    }
    // One revolution per scan: 15 Hz asks for 60 * 15 = 900 RPM, and a lidar already at 900 gets
    // no write.
    const double wanted = 60.0 * frequency;
    if (wanted != static_cast<double>(current_speed)) {
      const int result = writeSpeed(static_cast<uint32_t>(wanted));
      if (result != 0) {
        TAVI_LOG_ERROR("Failed to set scan speed: {}", frequency);
        return result;
      }
    }
    break;
  }
  return 0;
}

int ScanSettings::writeSpeed(uint32_t rpm) {
  std::array<uint8_t, 4> speed{};
  writeBe32(speed.data(), rpm);
  return options_.set(LidarOption::SCAN_SPEED, speed.data(), speed.size());
}

void ScanSettings::onWritten(LidarOption option, void const* data, size_t size) {
  // The size test keeps readBe32 inside the caller's data; a shorter write leaves the speed as it
  // was.
  if (option == LidarOption::SCAN_SPEED && size >= 4) {
    speed_rpm_ = readBe32(static_cast<uint8_t const*>(data));
  }
  // A write of fewer than four bytes carries no work mode.
  if (option == LidarOption::WORK_MODE && single_line_ && size >= 4) {
    assembler_.setBlockCount(
        scanBlockCountForWorkMode(readBe32(static_cast<uint8_t const*>(data))));
  }
}

}  // namespace tavi_lidar::detail
