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
#include "robot_lidars.h"
#include "scan_frequency.h"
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

// How long a lidar that did not start streaming waits before it is asked again.
constexpr double kRetryStartAfter_s = 3.0;

// Every lidar of a manager file into one file: one channel per lidar, the
// mounts on /tf. A lidar that goes quiet is not an error (the others go on);
// one that did not start streaming is asked again now and then, and gets its
// channel with its first revolution.
int runRecordRobot(const DeviceTarget& target, const RecordOptions& options) {
  if (!target.ip.empty() || !target.config_path.empty()) {
    throw CliError("--manager names the lidars; it takes no --ip or --config");
  }
  RobotLidars lidars = openRobot(options.manager_path, options.base_frame);
  const size_t count = lidars.devices.size();
  std::vector<std::shared_ptr<StreamFigures>> figures;
  std::vector<bool> streaming(count, false);
  std::vector<double> asked_at(count, 0.0);
  std::vector<uint64_t> seen(count, 0);
  std::vector<double> seen_at(count, 0.0);
  double elapsed = 0.0;
  {
    std::vector<tavi_lidar::RecordedLidar> recorded;
    for (size_t i = 0; i < count; ++i) {
      const std::string name = lidars.devices[i]->getName();
      recorded.push_back(
          {lidars.devices[i], tavi_lidar::lidarPointsTopic(name), lidars.frame_ids[i]});
      figures.push_back(std::make_shared<StreamFigures>());
    }
    tavi_lidar::RecorderOptions recorder_options;
    recorder_options.transforms = lidars.transforms;
    // Point clouds stamped with their first ray's host time.
    recorder_options.stamps = tavi_lidar::RecorderStamps::ACQUISITION_TIME;
    std::unique_ptr<tavi_lidar::Recorder> recorder;
    try {
      recorder = std::make_unique<tavi_lidar::Recorder>(std::move(recorded), options.mcap_path,
                                                        recorder_options);
    } catch (const std::exception& e) {
      throw CliError("cannot record into " + options.mcap_path + ": " + e.what());
    }
    std::FILE* out = options.json ? stderr : stdout;
    for (size_t i = 0; i < count; ++i) {
      std::fprintf(out, "recording %s  frame %s\n",
                   tavi_lidar::lidarPointsTopic(lidars.devices[i]->getName()).c_str(),
                   lidars.frame_ids[i].c_str());
    }
    if (!lidars.transforms.empty()) {
      std::fprintf(out, "recording %zu mount%s on %s (parent %s)\n", lidars.transforms.size(),
                   lidars.transforms.size() == 1 ? "" : "s", tavi_lidar::kTransformsTopic,
                   options.base_frame.c_str());
    }
    std::fflush(out);
    recorder->start();
    const auto startLidar = [&](size_t i, double now_s) {
      asked_at[i] = now_s;
      try {
        startCounting(*lidars.devices[i], options.frequency_hz, figures[i]);
        streaming[i] = true;
      } catch (const CliError&) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tavi-lidar: %s did not start streaming %s; recording the others, asking "
                     "it again\n",
                     lidars.devices[i]->getName().c_str(),
                     frequencyText(options.frequency_hz).c_str());
      }
    };
    for (size_t i = 0; i < count; ++i) {
      startLidar(i, 0.0);
    }

    StatusLine status(out);
    uint64_t last_revolutions = 0;
    const auto total = [&] {
      uint64_t revolutions = 0;
      for (const auto& f : figures) {
        revolutions += f->snapshot().revolutions;
      }
      return revolutions;
    };
    LiveLoop loop;
    loop.duration_s = options.duration_s;
    loop.each_second = [&](double elapsed_s, double since_update) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t revolutions = figures[i]->snapshot().revolutions;
        if (revolutions != seen[i]) {
          seen[i] = revolutions;
          seen_at[i] = elapsed_s;
        } else if (streaming[i] && elapsed_s - seen_at[i] >= kRetryStartAfter_s &&
                   elapsed_s - asked_at[i] >= kRetryStartAfter_s) {
          // Gone quiet: the lidar may have restarted and forgotten the
          // stream. Not an error; it is asked to stream again now and then.
          lidars.devices[i]->stop();
          streaming[i] = false;
        }
        if (!streaming[i] && elapsed_s - asked_at[i] >= kRetryStartAfter_s) {
          startLidar(i, elapsed_s);
        }
      }
      const uint64_t now = total();
      char text[96];
      std::snprintf(text, sizeof(text), "%.1f s  %.1f rev/s  ", elapsed_s,
                    static_cast<double>(now - last_revolutions) / since_update);
      status.update(std::string(text) + std::to_string(now) + " revolutions of " +
                    std::to_string(count) + " lidars  " + options.mcap_path + " " +
                    fileSize(options.mcap_path));
      last_revolutions = now;
    };
    loop.run();
    elapsed = loop.elapsed();
    status.finish();
    // The recorder stops observing first: nothing arrives while the lidars stop.
    recorder.reset();
    for (const auto& device : lidars.devices) {
      device->stop();
    }
  }
  uint64_t revolutions = 0;
  nlohmann::json per_lidar = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    const StreamSnapshot snapshot = figures[i]->snapshot();
    revolutions += snapshot.revolutions;
    nlohmann::json lidar = streamFiguresJson(snapshot, elapsed);
    lidar["name"] = lidars.devices[i]->getName();
    lidar["topic"] = tavi_lidar::lidarPointsTopic(lidars.devices[i]->getName());
    lidar["frame_id"] = lidars.frame_ids[i];
    per_lidar.push_back(std::move(lidar));
  }
  if (options.json) {
    nlohmann::json summary;
    summary["file"] = options.mcap_path;
    summary["revolutions"] = revolutions;
    summary["lidars"] = per_lidar;
    std::error_code size_error;
    const auto bytes = std::filesystem::file_size(options.mcap_path, size_error);
    summary["bytes"] = size_error ? nlohmann::json() : nlohmann::json(bytes);
    printJson(summary);
  } else {
    for (const auto& lidar : per_lidar) {
      std::printf("  %s  %llu revolutions\n", lidar["topic"].get<std::string>().c_str(),
                  static_cast<unsigned long long>(lidar["revolutions"].get<uint64_t>()));
    }
    std::printf("recorded %llu revolutions of %zu lidars into %s (%s)\n",
                static_cast<unsigned long long>(revolutions), count, options.mcap_path.c_str(),
                fileSize(options.mcap_path).c_str());
    std::fflush(stdout);
  }
  if (revolutions == 0) {
    throw CliError("no revolutions arrived; " + options.mcap_path + " holds no scans");
  }
  return 0;
}

}  // namespace

int runRecord(const DeviceTarget& target, const RecordOptions& options) {
  if (options.mcap_path.empty()) {
    throw CliError("record needs a FILE.mcap to write");
  }
  checkCreatable(options.mcap_path);
  if (!options.manager_path.empty()) {
    return runRecordRobot(target, options);
  }
  const auto device = openDevice(target);
  const auto figures = std::make_shared<StreamFigures>();
  double elapsed = 0.0;
  std::optional<StreamStop> stop;
  std::string failure;
  {
    std::unique_ptr<tavi_lidar::Recorder> recorder;
    try {
      // The names every connector gives the lidar, and its mount when its
      // configuration file gives one.
      RobotLidars placed;
      placed.devices.push_back(device);
      placeLidars(target.config_path, options.base_frame, placed);
      tavi_lidar::RecorderOptions recorder_options;
      recorder_options.topic = tavi_lidar::lidarPointsTopic(device->getName());
      recorder_options.frame_id = placed.frame_ids.front();
      recorder_options.transforms = placed.transforms;
      // Point clouds stamped with their first ray's host time.
      recorder_options.stamps = tavi_lidar::RecorderStamps::ACQUISITION_TIME;
      recorder = std::make_unique<tavi_lidar::Recorder>(device, options.mcap_path,
                                                        std::move(recorder_options));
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
