#pragma once

#include <tavi_lidar/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavi_lidar {
class LidarCapabilitiesInterface;
class StreamConfig;
}  // namespace tavi_lidar

namespace tavi_lidar::detail {

class OptionAccess;
class ScanAssembler;

// The lidar's scan settings as the device knows them: the scan speed (set
// from a stream configuration, restored by a recovery) and the work mode,
// which decides how many blocks make a revolution of a single-line lidar.
//
// Threads: any thread; the last known speed is atomic and the block count is
// the assembler's atomic.
class ScanSettings {
 public:
  ScanSettings(OptionAccess& options, ScanAssembler& assembler)
      : options_(options), assembler_(assembler) {}

  // Only a single-line lidar's work mode sizes the scan blocks.
  void setSingleLine(bool single_line) { single_line_ = single_line; }

  // Reads WORK_MODE and sets the assembler's block count (single-line only;
  // a failed read gives work mode 0 and 18 blocks).
  void readWorkMode();
  // Reads SCAN_SPEED ("Scan speed: {} RPM") and writes the speed of the first
  // enabled stream whose frequency the capabilities accept, when it differs.
  // 0, or the result of the failed speed write.
  int applyStreams(const StreamConfig& streams, const LidarCapabilitiesInterface& capabilities);
  // SCAN_SPEED written as its big-endian value; the write's result.
  int writeSpeed(uint32_t rpm);
  // The last speed set or read, 0 while unknown.
  uint32_t speedRpm() const { return speed_rpm_.load(); }

  // After a successful write by option: the speed and the work mode's block
  // count follow what was written.
  void onWritten(LidarOption option, void const* data, size_t size);

 private:
  OptionAccess& options_;
  ScanAssembler& assembler_;
  bool single_line_ = false;
  std::atomic<uint32_t> speed_rpm_{0};
};

}  // namespace tavi_lidar::detail
