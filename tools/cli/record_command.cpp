#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "cli_error.h"
#include "commands.h"
#include "interrupt.h"
#include "json_output.h"
#include "scan_frequency.h"
#include "status_line.h"
#include "stream_figures.h"
#include "stream_stop.h"
#include "stream_watch.h"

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

// Fails before the lidar is contacted, with the system's reason, when the
// file cannot be created (the recorder itself reports no reason).
void checkCreatable(const std::string& path) {
  std::error_code ignored;
  const bool existed = std::filesystem::exists(path, ignored);
  std::FILE* file = std::fopen(path.c_str(), "ab");  // creates, truncates nothing
  if (file == nullptr) {
    throw CliError("cannot record into " + path + ": " + std::strerror(errno));
  }
  std::fclose(file);
  if (!existed) {
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

int runRecord(const DeviceTarget& target, const RecordOptions& options) {
  if (options.mcap_path.empty()) {
    throw CliError("record needs a FILE.mcap to write");
  }
  checkCreatable(options.mcap_path);
  const auto device = openDevice(target);
  const auto figures = std::make_shared<StreamFigures>();
  double elapsed = 0.0;
  std::optional<StreamStop> stop;
  std::string failure;
  {
    std::unique_ptr<tavi_lidar::Recorder> recorder;
    try {
      recorder = std::make_unique<tavi_lidar::Recorder>(device, options.mcap_path);
    } catch (const std::exception& e) {
      throw CliError("cannot record into " + options.mcap_path + ": " + e.what());
    }
    recorder->start();
    // Runs on the device's transport thread: count, nothing more.
    const auto count = [figures](std::shared_ptr<tavi_lidar::Frame> frame) {
      if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
        figures->add(scan->toScan(), scan->frameId());
      }
    };
    if (device->start(streamRequest(options.frequency_hz), count) != 0) {
      throw CliError("the lidar did not start streaming " + frequencyText(options.frequency_hz));
    }

    // With --json, standard output holds the document alone.
    StatusLine status(options.json ? stderr : stdout);
    StreamWatch watch(*device, options.timeout_s);
    const Clock::time_point start = Clock::now();
    Clock::time_point last_update = start;
    uint64_t last_revolutions = 0;
    while (!interrupted() && !watch.timedOut() &&
           (options.duration_s <= 0 || secondsSince(start) < options.duration_s)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch.update(figures->snapshot().revolutions, status);
      const double since_update = std::chrono::duration<double>(Clock::now() - last_update).count();
      if (since_update < 1.0) {
        continue;
      }
      const StreamSnapshot now = figures->snapshot();
      std::vector<StatusField> line =
          statusFields(now, secondsSince(start),
                       static_cast<double>(now.revolutions - last_revolutions) / since_update);
      line.push_back({options.mcap_path + " " + fileSize(options.mcap_path), 85});
      status.update(line);
      last_revolutions = now.revolutions;
      last_update = Clock::now();
    }
    elapsed = secondsSince(start);
    stop.emplace(device, watch.quiet());
    failure = watch.failure();
    status.finish();
    // Destroying the recorder writes every frame queued until then (the
    // device is stopped, so no more come) and finishes the file.
  }
  const StreamSnapshot total = figures->snapshot();
  if (options.json) {
    nlohmann::json summary = streamFiguresJson(total, elapsed);
    summary["file"] = options.mcap_path;
    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(options.mcap_path, size_error);
    summary["bytes"] = size_error ? nlohmann::json() : nlohmann::json(bytes);
    printJson(summary);
  } else {
    std::printf("recorded %llu revolutions into %s (%s)\n",
                static_cast<unsigned long long>(total.revolutions), options.mcap_path.c_str(),
                fileSize(options.mcap_path).c_str());
    std::fflush(stdout);
  }
  if (failure.empty() && total.revolutions == 0) {
    failure = "no revolutions arrived; " + options.mcap_path + " holds no scans";
  }
  stop->finish(failure);
  return 0;
}

}  // namespace tavi_cli
