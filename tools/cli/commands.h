#pragma once

// The subcommands of tavi-lidar. Each returns the process exit status and
// throws CliError for a failure the user can act on.

#include <cstdint>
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

struct StatsOptions {
  double frequency_hz = 15.0;
  double duration_s = 2.0;  // streaming before the figures are printed; 0: none
};
// Prints the device's statistics once, after streaming for a while.
int runStats(const DeviceTarget& target, const StatsOptions& options);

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

struct ViewOptions {
  uint16_t http_port = 8401;  // 0 picks a free port
  double frequency_hz = 15.0;
  std::string replay_path;  // non-empty: replay this recording instead of a lidar
  bool replay_loop = false;
  double replay_rate = 1.0;
};
// Serves the live viewer on 127.0.0.1 until Ctrl-C.
int runView(DeviceTarget target, const ViewOptions& options);

struct ServeOptions {
  uint16_t ws_port = 8765;   // 0 picks a free port
  std::string bind_address;  // empty: 127.0.0.1
  std::string manager_path;  // non-empty: every lidar of this device-manager file
  double frequency_hz = 15.0;
  double duration_s = 0.0;  // 0: until Ctrl-C
};
// Serves the lidars live over the Foxglove WebSocket protocol.
int runServe(const DeviceTarget& target, const ServeOptions& options);

struct DiscoverOptions {
  double seconds = 10.0;
};
// Prints arrivals and departures of lidars announcing themselves by mDNS.
int runDiscover(const DiscoverOptions& options, const std::string& log_level);

}  // namespace tavi_cli
