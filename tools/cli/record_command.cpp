#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli_error.h"
#include "commands.h"
#include "counted_stream.h"
#include "json_output.h"
#include "live_loop.h"
#include "status_line.h"
#include "stream_figures.h"
#include "stream_stop.h"
#include "stream_watch.h"

namespace tavi_cli {
namespace {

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
      // Point clouds stamped with their first ray's host time.
      recorder = std::make_unique<tavi_lidar::Recorder>(
          device, options.mcap_path, tavi_lidar::RecorderStamps::ACQUISITION_TIME);
    } catch (const std::exception& e) {
      throw CliError("cannot record into " + options.mcap_path + ": " + e.what());
    }
    recorder->start();
    startCounting(*device, options.frequency_hz, figures);

    // With --json, standard output holds the document alone.
    StatusLine status(options.json ? stderr : stdout);
    StreamWatch watch(*device, options.timeout_s);
    uint64_t last_revolutions = 0;
    LiveLoop loop;
    loop.duration_s = options.duration_s;
    loop.ended = [&] { return watch.timedOut(); };
    loop.each_look = [&] { watch.update(figures->snapshot().revolutions, status); };
    loop.each_second = [&](double elapsed_s, double since_update) {
      const StreamSnapshot now = figures->snapshot();
      std::vector<StatusField> line = statusFields(
          now, elapsed_s, static_cast<double>(now.revolutions - last_revolutions) / since_update);
      line.push_back({options.mcap_path + " " + fileSize(options.mcap_path), 85});
      status.update(line);
      last_revolutions = now.revolutions;
    };
    loop.run();
    elapsed = loop.elapsed();
    stop.emplace(device, watch.quiet());
    failure = watch.failure();
    status.finish();
    // Destroying the recorder stops it as Recorder::stop does: it stops
    // observing the device (no more frames come, even while the stop of a
    // quiet lidar is still under way), writes the frames queued until then
    // (at most the queue's 64) and finishes the file.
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
