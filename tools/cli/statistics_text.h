#pragma once

// Text forms of a device's statistics for the stream and stats commands.

#include <tavi_lidar/device_statistics.h>

#include <string>
#include <vector>

#include "status_fields.h"

namespace tavi_cli {

// The socket's name in words: "single port", "command", "point cloud", ...
const char* channelName(const tavi_lidar::ChannelStatistics& channel);

// The kernel's drops over every socket that reports them; -1 when none does.
long long kernelDrops(const tavi_lidar::DeviceStatistics& statistics);

// "library 15.0 rev/s  incomplete 0  missing 0  kernel drops 0" (kernel drops
// "n/a" where the kernel does not report them).
std::string formatLiveStatistics(const tavi_lidar::DeviceStatistics& statistics,
                                 double revolutions_per_s);
// The same as status-line fields behind a "|" separator, ranked below the
// stream's own rate and losses.
std::vector<StatusField> liveStatisticsFields(const tavi_lidar::DeviceStatistics& statistics,
                                              double revolutions_per_s);

// Every counter, one "name value" line each, with a heading per group.
std::string formatStatisticsReport(const tavi_lidar::DeviceStatistics& statistics);

}  // namespace tavi_cli
