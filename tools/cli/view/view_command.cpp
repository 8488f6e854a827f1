/*
 * Shows live or replayed lidar scans in a browser page until the run ends. Data goes from a device
 * callback through StreamFigures, which counts revolutions, to ViewServer, which hands the scans
 * to the open pages, while a LiveLoop on the calling thread refreshes the status. A recording is
 * played through a simulator on loopback that is then opened like a live lidar, so live and
 * replayed runs share the same streaming code. One lidar is handled in runView itself and ends
 * with an error if it does not start; several go through viewRobot, which carries on with those
 * that do.
 */
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/robot_frames.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli_error.h"
#include "commands.h"
#include "live_loop.h"
#include "recording_replay.h"
#include "robot_lidars.h"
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
  // The player is built on a reference to this simulator, so the simulator has to outlive it; the
  // destructor therefore stops the player first. With a destructor declared and unique_ptr
  // members, the struct can be neither copied nor moved, which is why lists of it hold
  // unique_ptr<ReplaySource>.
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

// A lidar of a robot as the page places it: by the transform of its frame
// (from the base frame), or at the origin without one.
ViewLidar placedLidar(const std::string& name, const std::string& frame_id,
                      const std::vector<tavi_lidar::FrameTransform>& transforms) {
  ViewLidar lidar;
  lidar.name = name;
  lidar.frame_id = frame_id;
  for (const auto& t : transforms) {
    // The loop does not stop at a match, so if two transforms name the same child frame the later
    // one wins. The pose is turned into a quaternion here because the page is sent qx, qy, qz and
    // qw.
    if (t.child_frame == frame_id) {
      const tavi_lidar::Rotation q = tavi_lidar::mountRotation(t.pose);
      lidar.mounted = true;
      lidar.x = t.pose.x;
      lidar.y = t.pose.y;
      lidar.z = t.pose.z;
      lidar.qx = q.x;
      lidar.qy = q.y;
      lidar.qz = q.z;
      lidar.qw = q.w;
    }
  }
  return lidar;
}

// Several lidars on one page, each placed by its mount, until Ctrl-C or the
// duration. `replays` (possibly empty) play recordings into the devices.
int viewRobot(const std::vector<std::shared_ptr<tavi_lidar::Device>>& devices,
              const std::vector<ViewLidar>& placed, const std::string& base_frame,
              const std::vector<std::unique_ptr<ReplaySource>>& replays, const std::string& source,
              const ViewOptions& options) {
  // `devices` must not be empty, since front() is used below, and `placed` must run parallel to
  // it: index i names the lidar in messages and also picks its mailbox in the server.
  const auto server = std::make_shared<ViewServer>();
  // Has to come before start(): setLidars returns without effect once the server thread runs, and
  // the server would then stay in its single-lidar form.
  server->setLidars(placed, base_frame);
  try {
    server->start(options.http_port);
  } catch (const std::exception& e) {
    throw CliError(std::string("viewer: ") + e.what());
  }
  for (const ViewLidar& lidar : placed) {
    std::printf("showing %s  frame %s%s\n", lidar.name.c_str(), lidar.frame_id.c_str(),
                lidar.mounted ? "" : "  (no mount: at the origin)");
  }
  std::printf("viewer: %s  (open it in a browser; Ctrl-C stops)\n", server->url().c_str());
  // Output to a pipe or file is buffered in blocks, so without the flush the address could stay
  // unseen while the viewer is already running.
  std::fflush(stdout);

  std::vector<std::shared_ptr<StreamFigures>> figures;
  ViewStatus status_figures;
  status_figures.identity = devices.front()->getInfo();
  status_figures.source = source;
  // Published after start(), because start() reopens the mailboxes and so drops any value put in
  // earlier. This first status gives a page something to show before the first each_second call.
  server->publishStatus(viewStatusJson(status_figures));
  for (size_t i = 0; i < devices.size(); ++i) {
    auto counted = std::make_shared<StreamFigures>();
    figures.push_back(counted);
    // The device keeps this callback, so it owns shares of the counter and the server rather than
    // references to locals. `i` is copied for the same reason and tells publishScan which lidar
    // the scan belongs to.
    const auto forward = [counted, server, i](std::shared_ptr<tavi_lidar::Frame> frame) {
      if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
        const tavi_lidar::LidarScan lidar_scan = scan->toScan();
        counted->add(lidar_scan, scan->frameId());
        server->publishScan(lidar_scan, scan->frameId(), i);
      }
    };
    // A lidar that fails to start is reported and left in the lists, so the indices of the others
    // still match their mailboxes.
    if (devices[i]->start(streamRequest(options.frequency_hz), forward) != 0) {
      std::fprintf(stderr, "tavi-lidar: %s did not start streaming %s; showing the others\n",
                   placed[i].name.c_str(), frequencyText(options.frequency_hz).c_str());
    }
  }
  StatusLine status(stdout);
  uint64_t last_revolutions = 0;
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  loop.each_second = [&](double elapsed_s, double since_update) {
    uint64_t revolutions = 0;
    for (const auto& f : figures) {
      revolutions += f->snapshot().revolutions;
    }
    // The rate covers all lidars together: a total that goes from 100 to 140 revolutions over 2.0
    // s gives 20.0 rev/s. Dividing by the measured time keeps it right when a call comes late.
    const double rate = static_cast<double>(revolutions - last_revolutions) / since_update;
    // The page's figures and device statistics are those of the first lidar, while the rate beside
    // them is the sum. Identity and source were set once above and are sent again with each
    // status.
    const StreamSnapshot first = figures.front()->snapshot();
    status_figures.figures = first;
    status_figures.rate = rate;
    takeDeviceStatistics(status_figures, devices.front()->getStatistics());
    server->publishStatus(viewStatusJson(status_figures));
    char text[96];
    std::snprintf(text, sizeof(text), "%.1f s  %.1f rev/s  ", elapsed_s, rate);
    status.update(std::string(text) + std::to_string(revolutions) + " revolutions of " +
                  std::to_string(devices.size()) + " lidars  viewers " +
                  std::to_string(server->counters().streams_open));
    last_revolutions = revolutions;
  };
  loop.run();
  // Players stop first so that no recording feeds a device that is being stopped, and the server
  // stops last, when the sources of its scans have ended. ReplaySource's destructor later calls
  // stop() on the same players again.
  for (const auto& replay : replays) {
    if (replay->player) {
      replay->player->stop();
    }
  }
  for (const auto& device : devices) {
    device->stop();
  }
  server->stop();
  status.finish();
  return 0;
}

// Every point-cloud channel of a recording, each through its own simulated
// lidar, placed by the file's transforms.
int viewRecordedRobot(const ViewOptions& options, const tavi_lidar::RecordingReader& reader) {
  std::vector<std::unique_ptr<ReplaySource>> replays;
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  std::vector<ViewLidar> placed;
  std::vector<tavi_lidar::RecordedTransform> recorded;
  try {
    recorded = reader.frameTransforms();
  } catch (const std::exception& e) {
    throw CliError(std::string("cannot replay: ") + e.what());
  }
  // The parent of the first recorded transform names the base frame for the whole page; a
  // recording without transforms gets the default name.
  const std::string base_frame =
      recorded.empty() ? std::string(tavi_lidar::kDefaultBaseFrame) : recorded.front().parent_frame;
  for (const auto& channel : reader.channels()) {
    if (!channel.is_point_cloud) {
      continue;
    }
    // Owned from the start, so if a later step or channel throws, unwinding stops this simulator
    // and player as well as those already in `replays`.
    auto replay = std::make_unique<ReplaySource>();
    std::unique_ptr<tavi_lidar_sim::RecordingSource> recording;
    std::string frame_id;
    try {
      recording =
          std::make_unique<tavi_lidar_sim::RecordingSource>(options.replay_path, channel.topic);
      // A second reader fetches just the first cloud to learn the channel's frame, which leaves
      // the playback source at its beginning and the caller's reader without a channel selection.
      // A channel with no clouds leaves frame_id empty, and the topic stands in for it below.
      tavi_lidar::RecordingReader first(options.replay_path);
      first.selectPointCloudChannel(channel.topic);
      tavi_lidar::RecordedPointCloud cloud;
      if (first.next(cloud)) {
        frame_id = cloud.frame_id;
      }
    } catch (const std::exception& e) {
      throw CliError(std::string("cannot replay: ") + e.what());
    }
    ViewLidar lidar;
    lidar.name = channel.topic;
    lidar.frame_id = frame_id.empty() ? channel.topic : frame_id;
    // As in placedLidar, the last matching transform wins. The fields are filled here because a
    // recorded transform already carries a quaternion and needs no conversion.
    for (const auto& t : recorded) {
      if (t.child_frame == lidar.frame_id) {
        lidar.mounted = true;
        lidar.x = t.x;
        lidar.y = t.y;
        lidar.z = t.z;
        lidar.qx = t.rotation.x;
        lidar.qy = t.rotation.y;
        lidar.qz = t.rotation.z;
        lidar.qw = t.rotation.w;
      }
    }
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    replay->simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(config);
    replay->simulator->start();
    // The description must be taken before `recording` is moved into the player, after which the
    // pointer is null.
    std::printf("replaying %s at %gx%s\n", tavi_lidar_sim::describeReplay(*recording, true).c_str(),
                options.replay_rate, options.replay_loop ? ", looping" : "");
    replay->player = std::make_unique<tavi_lidar_sim::ReplayPlayer>(
        *replay->simulator, std::move(recording),
        tavi_lidar_sim::ReplayOptions{options.replay_loop, options.replay_rate});
    replay->player->start();
    DeviceTarget target;
    target.ip = "127.0.0.1";
    // The port is asked of the running simulator, so the target can only be completed after
    // start().
    target.port = replay->simulator->port();
    target.tcp = false;
    devices.push_back(openDevice(target));
    placed.push_back(lidar);
    replays.push_back(std::move(replay));
  }
  return viewRobot(devices, placed, base_frame, replays, "replay " + options.replay_path, options);
}

}  // namespace

// The modes are tried in order: a robot named by --manager, a recording with several point clouds,
// then a single lidar, live or replayed. `target` is taken by value because a replay overwrites it
// with the simulator's address.
int runView(DeviceTarget target, const ViewOptions& options) {
  if (!options.manager_path.empty()) {
    if (!target.ip.empty() || !target.config_path.empty() || !options.replay_path.empty()) {
      throw UsageError("--manager names the lidars; it takes no --ip, --config or --replay");
    }
    RobotLidars lidars = openRobot(options.manager_path, tavi_lidar::kDefaultBaseFrame);
    std::vector<ViewLidar> placed;
    for (size_t i = 0; i < lidars.devices.size(); ++i) {
      placed.push_back(
          placedLidar(lidars.devices[i]->getName(), lidars.frame_ids[i], lidars.transforms));
    }
    return viewRobot(lidars.devices, placed, tavi_lidar::kDefaultBaseFrame, {},
                     "live " + options.manager_path, options);
  }
  // A topic picks one channel, so it skips this branch. An --ip or --config beside the recording
  // skips it too and reaches the usage error further down.
  if (!options.replay_path.empty() && options.replay_topic.empty() && target.ip.empty() &&
      target.config_path.empty()) {
    // A recording of several lidars shows them all.
    std::unique_ptr<tavi_lidar::RecordingReader> reader;
    try {
      reader = std::make_unique<tavi_lidar::RecordingReader>(options.replay_path);
    } catch (const std::exception&) {
      // Refused below, in the words of a single replay.
    }
    // A reader that failed to open counts as zero clouds. With three channels of which two are
    // point clouds the count is 2 and the robot view is used; with one it falls through to the
    // single replay.
    size_t clouds = 0;
    for (const auto& channel :
         reader ? reader->channels() : std::vector<tavi_lidar::RecordingChannel>{}) {
      clouds += channel.is_point_cloud ? 1 : 0;
    }
    if (clouds > 1) {
      return viewRecordedRobot(options, *reader);
    }
  }
  // Declared before the device so that it is destroyed after it, on a normal return as well as on
  // an exception. It stays empty for a live lidar, and the tests of replay.player below rely on
  // that.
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
    // Taken now because `recording` is moved away in the next statement, though it is printed only
    // once the player has started.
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
    // The cast gives null for a frame that is not a scan, and such a frame is neither counted nor
    // published.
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
  // With a single lidar there is nothing else to show, so a failed start ends the command, unlike
  // in viewRobot.
  if (device->start(streamRequest(options.frequency_hz), forward) != 0) {
    throw CliError("the lidar did not start streaming " + frequencyText(options.frequency_hz));
  }

  StatusLine status(stdout);
  StreamWatch watch(*device, options.timeout_s);
  uint64_t last_revolutions = 0;
  // finished() can hold on many looks in a row, so this flag limits the error message to one. The
  // loop goes on afterwards and the page stays up.
  bool replay_error_shown = false;
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  // Ends the loop on the watch's time-out, which is judged from the revolution counts that
  // each_look passes in.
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
  // The watch's failure is handed over last, after the server has stopped and the status line is
  // finished.
  const StreamStop stop(device, watch.quiet());
  server->stop();
  status.finish();
  stop.finish(watch.failure());
  return 0;
}

}  // namespace tavi_cli
