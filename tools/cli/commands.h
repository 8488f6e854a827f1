#pragma once

// The subcommands of tavi-lidar. Each returns the process exit status and
// throws CliError for a failure the user can act on.

#include <string>

#include "device_target.h"

namespace tavi_cli {

int runInfo(const DeviceTarget& target);
int runGet(const DeviceTarget& target, const std::string& option_name);
int runSet(const DeviceTarget& target, const std::string& option_name, const std::string& value);

struct StreamOptions {
  double frequency_hz = 15.0;
  double duration_s = 0.0;  // 0: until Ctrl-C
};
int runStream(const DeviceTarget& target, const StreamOptions& options);

struct ScanOptions {
  std::string png_path;
  double frequency_hz = 15.0;
  double wait_s = 5.0;  // for a revolution
  int size_px = 800;
  double max_range_m = 0.0;  // 0: fit the farthest return
};
int runScan(const DeviceTarget& target, const ScanOptions& options);

struct RecordOptions {
  std::string mcap_path;
  double frequency_hz = 15.0;
  double duration_s = 0.0;  // 0: until Ctrl-C
};
int runRecord(const DeviceTarget& target, const RecordOptions& options);

struct DiscoverOptions {
  double seconds = 10.0;
};
// Prints arrivals and departures of lidars announcing themselves by mDNS.
int runDiscover(const DiscoverOptions& options, const std::string& log_level);

}  // namespace tavi_cli
