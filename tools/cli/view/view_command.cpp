#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstdio>
#include <memory>

#include "cli_error.h"
#include "commands.h"
#include "live_loop.h"
#include "recording_replay.h"
#include "scan_frequency.h"
#include "status_line.h"
#include "stream_figures.h"
#include "stream_stop.h"
#include "stream_watch.h"
#include "view/view_server.h"
#include "view/view_status.h"

namespace tavi_cli {
namespace {

// The replaying simulator of --replay, on a free loopback port.
struct ReplaySource {
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator;
  std::unique_ptr<tavi_lidar_sim::ReplayPlayer> player;

  ~ReplaySource() {
    if (player) {
      player->stop();
    }
    if (simulator) {
      simulator->stop();
    }
  }
};

}  // namespace

int runView(DeviceTarget target, const ViewOptions& options) {
  ReplaySource replay;
  if (options.replay_path.empty() && !options.replay_topic.empty()) {
    throw UsageError("--topic needs --replay FILE.mcap");
  }
  if (!options.replay_path.empty()) {
    if (!target.ip.empty() || !target.config_path.empty()) {
      throw UsageError("--replay plays a recording; it takes no --ip or --config");
    }
    std::unique_ptr<tavi_lidar_sim::RecordingSource> recording;
    try {
      recording = std::make_unique<tavi_lidar_sim::RecordingSource>(options.replay_path,
                                                                    options.replay_topic);
    } catch (const std::exception& e) {
      throw CliError(std::string("cannot replay: ") + e.what());
    }
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    replay.simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(config);
    replay.simulator->start();
    const std::string what =
        tavi_lidar_sim::describeReplay(*recording, !options.replay_topic.empty());
    replay.player = std::make_unique<tavi_lidar_sim::ReplayPlayer>(
        *replay.simulator, std::move(recording),
        tavi_lidar_sim::ReplayOptions{options.replay_loop, options.replay_rate});
    replay.player->start();
    target.ip = "127.0.0.1";
    target.port = replay.simulator->port();
    target.tcp = false;
    std::printf("replaying %s at %gx%s\n", what.c_str(), options.replay_rate,
                options.replay_loop ? ", looping" : "");
  }

  const auto device = openDevice(target);
  const tavi_lidar::DeviceInfo info = device->getInfo();
  const auto server = std::make_shared<ViewServer>();
  try {
    server->start(options.http_port);
  } catch (const std::exception& e) {
    throw CliError(std::string("viewer: ") + e.what());
  }
  std::printf("viewer: %s  (open it in a browser; Ctrl-C stops)\n", server->url().c_str());
  std::fflush(stdout);

  const auto figures = std::make_shared<StreamFigures>();
  // Runs on the device's transport thread: count, encode once, swap a pointer.
  const auto forward = [figures, server](std::shared_ptr<tavi_lidar::Frame> frame) {
    if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
      const tavi_lidar::LidarScan lidar_scan = scan->toScan();
      figures->add(lidar_scan, scan->frameId());
      server->publishScan(lidar_scan, scan->frameId());
    }
  };
  ViewStatus status_figures;
  status_figures.identity = info;
  status_figures.source = options.replay_path.empty() ? "live" : "replay " + options.replay_path;
  server->publishStatus(viewStatusJson(status_figures));
  if (device->start(streamRequest(options.frequency_hz), forward) != 0) {
    throw CliError("the lidar did not start streaming " + frequencyText(options.frequency_hz));
  }

  StatusLine status(stdout);
  StreamWatch watch(*device, options.timeout_s);
  uint64_t last_revolutions = 0;
  bool replay_error_shown = false;
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  loop.ended = [&] { return watch.timedOut(); };
  loop.each_look = [&] {
    // A replay that has played its recording sends nothing more, rightly.
    watch.update(figures->snapshot().revolutions, status,
                 !(replay.player && replay.player->finished()));
    if (replay.player && !replay_error_shown && replay.player->finished()) {
      replay_error_shown = true;
      if (const std::string error = replay.player->error(); !error.empty()) {
        status.finish();
        std::fprintf(stderr, "tavi-lidar: replay stopped: %s\n", error.c_str());
      }
    }
  };
  loop.each_second = [&](double elapsed_s, double since_update) {
    const StreamSnapshot now = figures->snapshot();
    const double rate = static_cast<double>(now.revolutions - last_revolutions) / since_update;
    status_figures.figures = now;
    status_figures.rate = rate;
    takeDeviceStatistics(status_figures, device->getStatistics());
    server->publishStatus(viewStatusJson(status_figures));
    const ViewServerCounters c = server->counters();
    std::vector<StatusField> line = statusFields(now, elapsed_s, rate);
    line.push_back({"viewers " + std::to_string(c.streams_open), 85});
    status.update(line);
    last_revolutions = now.revolutions;
  };
  loop.run();
  const StreamStop stop(device, watch.quiet());
  server->stop();
  status.finish();
  stop.finish(watch.failure());
  return 0;
}

}  // namespace tavi_cli
