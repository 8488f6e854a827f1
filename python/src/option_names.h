#pragma once

// Options by their canonical names ("SCAN_SPEED"), for the by-name calls.

#include <tavi_lidar/types.h>

#include <string>

namespace tavi_lidar::python {

// Throws std::invalid_argument ("Unknown option: <name>") for other text.
LidarOption optionFromName(const std::string& name);

}  // namespace tavi_lidar::python
