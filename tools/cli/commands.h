#pragma once

// The subcommands of tavi-lidar. Each returns the process exit status and
// throws CliError for a failure the user can act on.

#include <cstdint>
#include <optional>
#include <string>

#include "device_target.h"

namespace tavi_cli {

// `json`: one JSON document on standard output instead of the text (--json).
int runInfo(const DeviceTarget& target, bool json = false);
int runGet(const DeviceTarget& target, const std::string& option_name, bool json = false);
int runSet(const DeviceTarget& target, const std::string& option_name, const std::string& value);

struct StreamOptions {
  std::optional<double> frequency_hz;  // none: keep the lidar's scan speed
  double duration_s = 0.0;             // 0: until Ctrl-C
  double timeout_s = 0.0;              // give up after this long without data; 0: never
  bool json = false;                   // the summary as JSON; the live line on standard error
};
int runStream(const DeviceTarget& target, const StreamOptions& options);

struct StatsOptions {
  std::optional<double> frequency_hz;  // none: keep the lidar's scan speed
  double duration_s = 2.0;             // streaming before the figures are printed; 0: none
  bool json = false;
};
// Prints the device's statistics once, after streaming for a while.
int runStats(const DeviceTarget& target, const StatsOptions& options);

struct ScanOptions {
  std::string png_path;
  std::optional<double> frequency_hz;  // none: keep the lidar's scan speed
  double wait_s = 5.0;                 // for a revolution
  int size_px = 800;
  double max_range_m = 0.0;  // 0: fit the farthest return
};
int runScan(const DeviceTarget& target, const ScanOptions& options);

struct RecordOptions {
  std::string mcap_path;
  std::string manager_path;              // non-empty: every lidar of this device-manager file
  std::string base_frame = "base_link";  // parent frame of the mounts on /tf
  std::optional<double> frequency_hz;    // none: keep the lidar's scan speed
  double duration_s = 0.0;               // 0: until Ctrl-C
  double timeout_s = 0.0;                // give up after this long without data; 0: never
  bool json = false;                     // the summary as JSON; the live line on standard error
};
int runRecord(const DeviceTarget& target, const RecordOptions& options);

struct ViewOptions {
  uint16_t http_port = 8401;           // 0 picks a free port
  std::optional<double> frequency_hz;  // none: keep the lidar's scan speed
  double timeout_s = 0.0;              // give up after this long without data; 0: never
  std::string replay_path;             // non-empty: replay this recording instead of a lidar
  bool replay_loop = false;
  double replay_rate = 1.0;
  std::string replay_topic;  // the point-cloud topic to replay; empty: the first
  double duration_s = 0.0;   // 0: until Ctrl-C
  std::string manager_path;  // non-empty: every lidar of this device-manager file
};
// Serves the live viewer on 127.0.0.1 until Ctrl-C.
int runView(DeviceTarget target, const ViewOptions& options);

struct ServeOptions {
  uint16_t ws_port = 8765;               // 0 picks a free port
  std::string bind_address;              // empty: 127.0.0.1
  std::string manager_path;              // non-empty: every lidar of this device-manager file
  std::optional<double> frequency_hz;    // none: keep the lidar's scan speed
  double duration_s = 0.0;               // 0: until Ctrl-C
  std::string base_frame = "base_link";  // parent frame of the mounts on /tf
};
// Serves the lidars live over the Foxglove WebSocket protocol.
int runServe(const DeviceTarget& target, const ServeOptions& options);

struct DiscoverOptions {
  double seconds = 10.0;  // --duration (or --seconds)
  bool json = false;      // one document at the end instead of a line per sighting
};
// Prints arrivals and departures of lidars announcing themselves by mDNS.
int runDiscover(const DiscoverOptions& options);

// Writes a complete, indexed copy of what is readable in a recording whose
// writer died. Exit status: 0 nothing was lost, 3 the unreadable tail was
// left out, 1 nothing could be read.
int runRecover(const std::string& input, const std::string& output);

}  // namespace tavi_cli
