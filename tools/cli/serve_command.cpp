/*
 * Serves point clouds from the opened lidars over a Foxglove WebSocket server until the live loop
 * ends. Channels and mounts are registered before the server starts, and the devices start
 * streaming after it. From then on each frame goes from a device's transport thread through a
 * callback straight into publish(), while the calling thread runs the loop and prints the server's
 * counters. Shutdown goes from source to sink: devices first, then the server, then the totals.
 */
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/stream_config.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "cli_error.h"
#include "commands.h"
#include "live_loop.h"
#include "robot_lidars.h"
#include "scan_frequency.h"
#include "serve/foxglove_server.h"
#include "status_line.h"

namespace tavi_cli {
namespace {

// The lidars come from one source: the command-line target or the manager file. Giving both
// throws, so neither is silently ignored. frame_ids needs an entry for each device on return,
// because runServe() indexes it by the device's position.
RobotLidars openLidars(const DeviceTarget& target, const ServeOptions& options) {
  if (options.manager_path.empty()) {
    RobotLidars lidars;
    lidars.devices.push_back(openDevice(target));
    placeLidars(target.config_path, options.base_frame, lidars);
    return lidars;
  }
  if (!target.ip.empty() || !target.config_path.empty()) {
    throw CliError("--manager names the lidars; it takes no --ip or --config");
  }
  return openRobot(options.manager_path, options.base_frame);
}

std::string statusText(const FoxgloveServerCounters& c, double elapsed_s, double rate) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "%.1f s  %.1f rev/s  clients %llu  sent %llu  skipped %llu  dropped %llu  "
                "withdrawn %llu",
                elapsed_s, rate, static_cast<unsigned long long>(c.clients_open),
                static_cast<unsigned long long>(c.messages_sent),
                static_cast<unsigned long long>(c.skipped),
                static_cast<unsigned long long>(c.handoff_dropped),
                static_cast<unsigned long long>(c.withdrawals));
  return text;
}

}  // namespace

int runServe(const DeviceTarget& target, const ServeOptions& options) {
  RobotLidars lidars = openLidars(target, options);

  FoxgloveServerOptions server_options;
  // An empty address means loopback, so clients on other machines can connect only when an address
  // is given.
  server_options.bind_address = options.bind_address.empty() ? "127.0.0.1" : options.bind_address;
  server_options.port = options.ws_port;
  const auto server = std::make_shared<FoxgloveServer>(server_options);
  std::vector<uint32_t> channels;
  for (size_t i = 0; i < lidars.devices.size(); ++i) {
    // Position i ties together device, frame id and channel. Every device gets a channel here,
    // even one that later fails to start, so channels[i] stays matched to devices[i].
    channels.push_back(server->addChannel(lidars.devices[i]->getName(), lidars.frame_ids[i]));
  }
  server->setTransforms(lidars.transforms);
  try {
    server->start();
  } catch (const std::exception& e) {
    throw CliError(std::string("serve: ") + e.what());
  }
  std::printf(
      "serving %zu lidar%s at %s  (in Foxglove: Open connection, Foxglove WebSocket; "
      "Ctrl-C stops)\n",
      lidars.devices.size(), lidars.devices.size() == 1 ? "" : "s", server->url().c_str());
  for (size_t i = 0; i < lidars.devices.size(); ++i) {
    std::printf("  %s  foxglove.PointCloud\n",
                tavi_lidar::lidarPointsTopic(lidars.devices[i]->getName()).c_str());
  }
  if (!lidars.transforms.empty()) {
    std::printf("  %s  foxglove.FrameTransforms  %zu mount%s in %s\n", tavi_lidar::kTransformsTopic,
                lidars.transforms.size(), lidars.transforms.size() == 1 ? "" : "s",
                options.base_frame.c_str());
  }
  // Output to a pipe or file is normally held in a buffer; without the flush the address would not
  // show up there while the loop runs.
  std::fflush(stdout);

  const auto streams = streamRequest(options.frequency_hz);
  size_t streaming = 0;
  for (size_t i = 0; i < lidars.devices.size(); ++i) {
    const auto& device = lidars.devices[i];
    const uint32_t channel = channels[i];
    // Runs on the device's transport thread: a pointer into the hand-off.
    const auto forward = [server, channel](std::shared_ptr<tavi_lidar::Frame> frame) {
      // The lambda holds its own shared_ptr to the server, so the server object lives as long as a
      // device keeps the callback. Moving the frame hands over the pointer without copying points.
      server->publish(channel, std::move(frame));
    };
    // Set before start(), so that events raised while the stream is being switched on are reported
    // too. Any state other than UNREACHABLE counts as reachable.
    device->setConnectionCallback([server, channel](const tavi_lidar::ConnectionEvent& event) {
      if (event.state == tavi_lidar::ConnectionState::UNREACHABLE) {
        server->reportUnreachable(channel, event.reason);
      } else {
        server->reportReachable(channel);
      }
    });
    if (device->start(streams, forward) != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "tavi-lidar: %s did not start streaming %s; its channel stays empty\n",
                   device->getName().c_str(), frequencyText(options.frequency_hz).c_str());
      continue;
    }
    ++streaming;
  }
  // One streaming lidar is enough to go on; the command fails only when none started, which
  // includes an empty device list.
  if (streaming == 0) {
    throw CliError("no lidar started streaming " + frequencyText(options.frequency_hz));
  }

  StatusLine status(stdout);
  uint64_t last_revolutions = 0;
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  loop.each_second = [&](double elapsed_s, double since_update) {
    const FoxgloveServerCounters now = server->counters();
    // The rate is the counter's growth divided by the real time since the last update: 150 to 180
    // revolutions in 1.2 s gives 25.0 rev/s.
    status.update(statusText(
        now, elapsed_s, static_cast<double>(now.revolutions - last_revolutions) / since_update));
    last_revolutions = now.revolutions;
  };
  loop.run();
  for (const auto& device : lidars.devices) {
    // The empty callback replaces the reporting one first, so that connection events caused by the
    // stop itself are not passed to the server.
    device->setConnectionCallback({});
    device->stop();
  }
  server->stop();
  status.finish();
  // Read again after everything has stopped, so the totals include what was counted since the last
  // status update.
  const FoxgloveServerCounters total = server->counters();
  std::printf(
      "served %llu revolutions to %llu clients: %llu messages sent, %llu skipped by clients "
      "behind, %llu dropped in the hand-off\n",
      static_cast<unsigned long long>(total.revolutions),
      static_cast<unsigned long long>(total.clients_served),
      static_cast<unsigned long long>(total.messages_sent),
      static_cast<unsigned long long>(total.skipped),
      static_cast<unsigned long long>(total.handoff_dropped));
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi_cli
