/*
 * Starts a device streaming and hands each ScanFrame it delivers to the shared figures; a nonzero
 * result from the start becomes a CliError.
 */
#include "counted_stream.h"

#include <tavi_lidar/frame.h>

#include "cli_error.h"
#include "scan_frequency.h"

namespace tavi_cli {

void startCounting(tavi_lidar::Device& device, const std::optional<double>& frequency_hz,
                   const std::shared_ptr<StreamFigures>& figures) {
  // Runs on the device's transport thread: count, nothing more.
  const auto count = [figures](std::shared_ptr<tavi_lidar::Frame> frame) {
    // Frames of other types fail the cast and are left uncounted.
    if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
      figures->add(*scan);
    }
  };
  if (device.start(streamRequest(frequency_hz), count) != 0) {
    throw CliError("the lidar did not start streaming " + frequencyText(frequency_hz));
  }
}

}  // namespace tavi_cli
