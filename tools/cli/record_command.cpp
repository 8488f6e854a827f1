#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli_error.h"
#include "commands.h"
#include "interrupt.h"
#include "status_line.h"
#include "stream_figures.h"

namespace tavi_cli {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fileSize(const std::string& path) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(path, error);
  char text[32];
  if (error) {
    return "?";
  }
  if (bytes >= 1024 * 1024) {
    std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof(text), "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  }
  return text;
}

}  // namespace

int runRecord(const DeviceTarget& target, const RecordOptions& options) {
  if (options.mcap_path.empty()) {
    throw CliError("record needs a FILE.mcap to write");
  }
  const auto device = openDevice(target);
  const auto figures = std::make_shared<StreamFigures>();
  {
    std::unique_ptr<tavi_lidar::Recorder> recorder;
    try {
      recorder = std::make_unique<tavi_lidar::Recorder>(device, options.mcap_path);
    } catch (const std::exception& e) {
      throw CliError("cannot record into " + options.mcap_path + ": " + e.what());
    }
    recorder->start();
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, options.frequency_hz);
    // Runs on the device's transport thread: count, nothing more.
    const auto count = [figures](std::shared_ptr<tavi_lidar::Frame> frame) {
      if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
        figures->add(scan->toScan(), scan->frameId());
      }
    };
    if (device->start(streams, count) != 0) {
      throw CliError("the lidar did not start streaming at " +
                     std::to_string(options.frequency_hz) + " Hz");
    }

    StatusLine status(stdout);
    const Clock::time_point start = Clock::now();
    Clock::time_point last_update = start;
    uint64_t last_revolutions = 0;
    while (!interrupted() &&
           (options.duration_s <= 0 || secondsSince(start) < options.duration_s)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double since_update = std::chrono::duration<double>(Clock::now() - last_update).count();
      if (since_update < 1.0) {
        continue;
      }
      const StreamSnapshot now = figures->snapshot();
      status.update(
          formatStatus(now, secondsSince(start),
                       static_cast<double>(now.revolutions - last_revolutions) / since_update) +
          "  " + options.mcap_path + " " + fileSize(options.mcap_path));
      last_revolutions = now.revolutions;
      last_update = Clock::now();
    }
    device->stop();
    status.finish();
    // Destroying the recorder writes every frame queued until then (the
    // device is stopped, so no more come) and finishes the file.
  }
  const StreamSnapshot total = figures->snapshot();
  std::printf("recorded %llu revolutions into %s (%s)\n",
              static_cast<unsigned long long>(total.revolutions), options.mcap_path.c_str(),
              fileSize(options.mcap_path).c_str());
  std::fflush(stdout);
  if (total.revolutions == 0) {
    throw CliError("no revolutions arrived; " + options.mcap_path + " holds no scans");
  }
  return 0;
}

}  // namespace tavi_cli
