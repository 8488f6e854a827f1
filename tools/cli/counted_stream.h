#pragma once

// The start of stream and record: the lidar's scans counted into the live
// figures as they arrive.

#include <tavi_lidar/device.h>

#include <memory>
#include <optional>

#include "stream_figures.h"

namespace tavi_cli {

// Starts the scan stream at `frequency_hz` (none: the lidar's scan speed),
// adding every revolution to `figures`, which the callback shares: it may
// run on the device's transport thread until the device is gone. Throws
// CliError when the lidar does not start streaming.
void startCounting(tavi_lidar::Device& device, const std::optional<double>& frequency_hz,
                   const std::shared_ptr<StreamFigures>& figures);

}  // namespace tavi_cli
