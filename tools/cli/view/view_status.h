#pragma once

// The "status" the viewer page shows: identity, revolutions per second and
// the stream's health figures.

#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/types.h>

#include <optional>
#include <string>

#include "stream_figures.h"

namespace tavi_cli {

struct ViewStatus {
  tavi_lidar::DeviceInfo identity;
  std::string source;      // "live" or "replay FILE"
  StreamSnapshot figures;  // as counted from the frames this program saw
  double rate = 0.0;       // revolutions per second over the last second
  // The device's own counts (DeviceStatistics), which override the frame
  // counts above when present.
  std::optional<uint64_t> incomplete;
  std::optional<uint64_t> missing;
  // Datagrams the kernel dropped before the library read them, where the
  // kernel reports them.
  std::optional<uint64_t> kernel_drops;
};

// {"identity":{"model","serial","firmware","fpga","address"},"source",
//  "revolutions","rate","points_per_rev","incomplete","missing",
//  "kernel_drops" (null when unknown)}. Text from the lidar is escaped.
std::string viewStatusJson(const ViewStatus& status);

// Fills incomplete, missing and kernel drops from the device's statistics
// (kernel drops summed over the sockets that report them).
void takeDeviceStatistics(ViewStatus& status, const tavi_lidar::DeviceStatistics& statistics);

// A JSON string literal of `text` (quotes included); bytes below 0x20, the
// quote and the backslash escaped, other bytes kept.
std::string jsonString(const std::string& text);

}  // namespace tavi_cli
