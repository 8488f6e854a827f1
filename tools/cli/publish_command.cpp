/*
 * Publishes the revolutions of one lidar, or of each lidar in a manager file, over DDS until
 * Ctrl-C or the duration ends the loop. Setup goes from participant to devices to publishers to
 * mounting poses, and streaming starts last, when the receiving side is ready. The loop on this
 * thread only shows rates taken from the publishers' statistics. At the end the devices stop
 * before the publishers, whose final counts make up the summary and decide whether the command
 * fails.
 */
#include <tavi_lidar/dds_publisher.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/stream_config.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "cli_error.h"
#include "cli_logging.h"
#include "dds_commands.h"
#include "live_loop.h"
#include "robot_lidars.h"
#include "scan_frequency.h"
#include "status_line.h"

namespace tavi_cli {
namespace {

using tavi_lidar::DdsPublisher;
using tavi_lidar::DdsPublisherOptions;

// Construction and start share one try block, so either failure reads "cannot publish". The
// returned publisher is already started, though its device is not streaming yet.
std::unique_ptr<DdsPublisher> makePublisher(std::shared_ptr<tavi_lidar::Device> device,
                                            const DdsPublisherOptions& options) {
  try {
    auto publisher = std::make_unique<DdsPublisher>(std::move(device), options);
    publisher->start();
    return publisher;
  } catch (const std::exception& e) {
    throw CliError(std::string("cannot publish: ") + e.what());
  }
}

// Sets what all publishers share; topics and frame id are left to the caller. Any qos other than
// "best-effort" means reliable, and any stamp other than "lidar" means the host clock.
DdsPublisherOptions baseOptions(const PublishOptions& options) {
  DdsPublisherOptions base;
  base.reliability = options.qos == "best-effort" ? tavi_lidar::DdsReliability::BEST_EFFORT
                                                  : tavi_lidar::DdsReliability::RELIABLE;
  base.domain = options.domain;
  base.points = options.points;
  base.stamp =
      options.stamp == "lidar" ? tavi_lidar::DdsStampClock::LIDAR : tavi_lidar::DdsStampClock::HOST;
  return base;
}

// Each device of a manager file publishes on /<its ROS name>/scan: two names
// that give one ROS name would mix their revolutions on one topic.
void refuseCollidingNames(const std::vector<std::shared_ptr<tavi_lidar::Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    names.push_back(device->getName());
  }
  if (const auto collision = tavi_lidar::ddsRosNameCollision(names)) {
    // ROS 2 topics carry the prefix "rt/" on DDS, so the message shows the DDS name.
    const std::string topic = "rt/" + tavi_lidar::ddsRosName(collision->first) + "/scan";
    throw CliError("the devices '" + collision->first + "' and '" + collision->second +
                   "' would both publish on " + topic + ": give one of them another name");
  }
}

// "rt/scan 15.0 rev/s, readers 1, drops 0" for each publisher, one line.
std::string liveLine(double elapsed_s, const std::vector<std::unique_ptr<DdsPublisher>>& publishers,
                     std::vector<uint64_t>& last_published, double since_update_s) {
  // Reused for each part of the line; snprintf cuts an overlong topic name short instead of
  // overrunning it.
  char text[160];
  std::snprintf(text, sizeof(text), "%.1f s", elapsed_s);
  std::string line = text;
  // `last_published` runs parallel to `publishers` and needs one entry for each. A count going
  // from 1200 to 1215 over 1.25 s shows as 12.0 rev/s.
  for (size_t i = 0; i < publishers.size(); ++i) {
    const tavi_lidar::DdsPublisherStatistics now = publishers[i]->statistics();
    std::snprintf(text, sizeof(text), "  %s %.1f rev/s, readers %u, drops %llu",
                  publishers[i]->scanTopic().c_str(),
                  static_cast<double>(now.scans_published - last_published[i]) / since_update_s,
                  now.matched_readers, static_cast<unsigned long long>(now.frames_dropped));
    line += text;
    // Moves the baseline forward, so the next rate covers only the next interval.
    last_published[i] = now.scans_published;
  }
  return line;
}

}  // namespace

int runPublish(const DeviceTarget& target, const PublishOptions& options) {
  const bool fleet = !options.manager_path.empty();
  if (fleet && (!target.ip.empty() || !target.config_path.empty())) {
    throw CliError("publish takes --manager or a single device (--ip, --config), not both");
  }
  // Used for the printed lines; the DDS objects are given `options.domain` itself.
  const uint32_t domain = checkedDomain(options.domain);
  // The participant before any device: the DDS library's sockets then get
  // descriptors below its select() limit, however many lidars follow.
  std::unique_ptr<tavi_lidar::DdsParticipant> participant;
  try {
    participant = std::make_unique<tavi_lidar::DdsParticipant>(options.domain);
  } catch (const std::exception& e) {
    throw CliError(std::string("cannot publish: ") + e.what());
  }
  // Locals are destroyed in reverse order, also when an exception leaves the function: publishers
  // first, then transforms, devices and manager, and the participant last. Keep the declarations
  // in this order.
  std::unique_ptr<tavi_lidar::DeviceManager> manager;
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  std::unique_ptr<tavi_lidar::DdsStaticTransforms> transforms;
  if (fleet) {
    setUpManagerLogging();  // the tool's logging wins over the file's [logging]
    try {
      manager = std::make_unique<tavi_lidar::DeviceManager>(options.manager_path);
    } catch (const std::exception& e) {
      throw CliError("cannot build the devices of " + options.manager_path + ": " + e.what());
    }
    devices = manager->getDevices();
    if (devices.empty()) {
      throw CliError(options.manager_path + " describes no device that could be built");
    }
    // Checked before any publisher exists, so nothing appears on a shared topic.
    refuseCollidingNames(devices);
  } else {
    devices.push_back(openDevice(target));
  }

  // Frame ids as every connector names them (a device's "frame_id", else its name).
  RobotLidars placed;
  // `placed.frame_ids` is read below with the index of `devices`, so both must keep the same
  // order. A single device skips placeLidars and takes its frame id from the options.
  placed.devices = devices;
  if (fleet) {
    placeLidars(options.manager_path, options.base_frame, placed);
  }
  std::vector<std::unique_ptr<DdsPublisher>> publishers;
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    DdsPublisherOptions publisher_options = baseOptions(options);
    if (fleet) {
      // ROS names allow letters, digits and underscores only.
      const std::string name = tavi_lidar::ddsRosName(device->getName());
      publisher_options.topic = tavi_lidar::lidarScanTopic(name);
      publisher_options.points_topic = tavi_lidar::lidarPointsTopic(name);
      publisher_options.frame_id = placed.frame_ids[i];
    } else {
      publisher_options.topic = options.topic;
      publisher_options.frame_id = options.frame_id;
    }
    publishers.push_back(makePublisher(device, publisher_options));
  }
  if (fleet) {
    try {
      auto mounts = tavi_lidar::ddsMountTransforms(options.manager_path, options.base_frame);
      // Without mounts `transforms` stays null, and the line about mounting poses is skipped
      // below.
      if (!mounts.empty()) {
        transforms =
            std::make_unique<tavi_lidar::DdsStaticTransforms>(std::move(mounts), options.domain);
      }
    } catch (const std::exception& e) {
      throw CliError(std::string("cannot publish the mounting poses: ") + e.what());
    }
  }

  // An empty points topic drops both the " and " and the name after it.
  for (const auto& publisher : publishers) {
    std::printf("publishing %s%s%s on domain %u (%s)\n", publisher->scanTopic().c_str(),
                publisher->pointsTopic().empty() ? "" : " and ", publisher->pointsTopic().c_str(),
                domain, options.qos.c_str());
  }
  if (transforms) {
    std::printf("publishing %zu mounting poses on rt/tf_static (parent %s)\n",
                transforms->transforms().size(), options.base_frame.c_str());
  }
  // Piped output is block-buffered, so without the flush these lines could stay hidden while the
  // command runs.
  std::fflush(stdout);

  const auto streams = streamRequest(options.frequency_hz);
  // The publishers are already running, so the first revolutions find them ready. One lidar that
  // fails to start ends the command for all of them.
  for (const auto& device : devices) {
    if (device->start(streams, {}) != 0) {
      throw CliError("the lidar " + device->getName() + " did not start streaming " +
                     frequencyText(options.frequency_hz));
    }
  }

  StatusLine status(stdout);
  // Starting from zero makes the first rate count everything published up to the first update.
  std::vector<uint64_t> last_published(publishers.size(), 0);
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  // Captures by reference are fine because run() calls this on the same thread and returns before
  // the locals go away. `ended` stays empty, so a lidar that goes quiet does not end the loop.
  loop.each_second = [&](double elapsed_s, double since_update) {
    status.update(liveLine(elapsed_s, publishers, last_published, since_update));
  };
  loop.run();
  // Stopping the sources first keeps new revolutions from arriving while the publishers shut down.
  for (const auto& device : devices) {
    device->stop();
  }
  status.finish();
  uint64_t total = 0;
  for (const auto& publisher : publishers) {
    publisher->stop();
    // Read after stop(), so the printed count and the total are taken once publishing has ended.
    const auto statistics = publisher->statistics();
    total += statistics.scans_published;
    std::printf("published %llu revolutions on %s (%llu dropped from the queue)\n",
                static_cast<unsigned long long>(statistics.scans_published),
                publisher->scanTopic().c_str(),
                static_cast<unsigned long long>(statistics.frames_dropped));
  }
  std::fflush(stdout);
  // Tests the sum: with several lidars, a single published revolution from one of them is enough
  // for success. The summary above is printed either way.
  if (total == 0) {
    throw CliError("no revolutions arrived; nothing was published");
  }
  return 0;
}

}  // namespace tavi_cli
