/*
 * Defines the command lines of publish and listen, and the domain check. Each flag is bound to a
 * field of a static options struct, so parsing fills the struct and checks the values before the
 * subcommand's callback stores the chosen command in run. The command itself starts when the
 * caller invokes run.
 */
#include <tavi_lidar/dds_publisher.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>

#include "cli_error.h"
#include "dds_commands.h"
#include "scan_frequency.h"
#include "seconds_check.h"

namespace tavi_cli {

// Turns the library's refusal of a domain into a UsageError with the same text, so a bad domain
// counts as a wrong command line. Exceptions of other types pass through.
uint32_t checkedDomain(int domain) {
  try {
    return tavi_lidar::ddsDomainId(domain);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

void addDdsCommands(CLI::App& app, DeviceTarget& target, std::function<int()>& run) {
  // Static because CLI11 keeps references to these fields and run reads them after this function
  // has returned; a plain local would be gone by then.
  static PublishOptions publish_options;
  auto* publish = app.add_subcommand(
      "publish",
      "publish revolutions on DDS as ROS 2 sensor_msgs/LaserScan (readable by any ROS 2 node; "
      "the network interface follows CYCLONEDDS_URI)");
  publish
      ->add_option("--manager", publish_options.manager_path,
                   "every device of this manager file, each on /<device>/scan, with the "
                   "mounting poses on /tf_static (instead of --ip or --config)")
      ->check(CLI::ExistingFile);
  publish->add_option("--topic", publish_options.topic, "ROS topic of the scans (one device)")
      ->capture_default_str();
  publish->add_option("--frame-id", publish_options.frame_id,
                      "header.frame_id (one device); default: the device name");
  publish
      ->add_option("--qos", publish_options.qos, "reliable (matches every reader) or best-effort")
      ->check(CLI::IsMember({"reliable", "best-effort"}))
      ->capture_default_str();
  // The range applies to a value typed on the command line, not to the initial -1, which therefore
  // stays free to mean that no domain was given.
  publish
      ->add_option("--domain", publish_options.domain, "DDS domain; default: ROS_DOMAIN_ID, else 0")
      ->check(CLI::Range(0, 232));
  publish->add_flag("--points", publish_options.points,
                    "also publish sensor_msgs/PointCloud2 on /points (/<device>/points)");
  publish
      ->add_option("--base-frame", publish_options.base_frame,
                   "parent frame of the mounting poses (--manager)")
      ->capture_default_str();
  addFrequencyOption(*publish, publish_options.frequency_hz);
  publish
      ->add_option("--stamp", publish_options.stamp,
                   "clock of header.stamp: host (system clock on arrival) or lidar (its counter)")
      ->check(CLI::IsMember({"host", "lidar"}))
      ->capture_default_str();
  publish->add_option("--duration", publish_options.duration_s, "seconds; 0 publishes until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  target.addOptions(*publish);
  // Both target and run are held by reference, so the caller's objects must outlive the parse and
  // the later call.
  publish->callback([&] { run = [&] { return runPublish(target, publish_options); }; });

  static ListenOptions listen_options;
  // Takes no device flags: listening needs a topic, not a lidar.
  auto* listen = app.add_subcommand(
      "listen",
      "subscribe to a LaserScan topic on DDS and print revolutions per second, points and gaps "
      "(checks the bus without ROS)");
  listen->add_option("--topic", listen_options.topic, "ROS topic, for example /scan")->required();
  listen->add_option("--qos", listen_options.qos, "reliable or best-effort")
      ->check(CLI::IsMember({"reliable", "best-effort"}))
      ->capture_default_str();
  listen
      ->add_option("--domain", listen_options.domain, "DDS domain; default: ROS_DOMAIN_ID, else 0")
      ->check(CLI::Range(0, 232));
  listen->add_option("--duration", listen_options.duration_s, "seconds; 0 listens until Ctrl-C")
      ->check(secondsCheck(true))
      ->capture_default_str();
  listen->callback([&] { run = [&] { return runListen(listen_options); }; });
}

}  // namespace tavi_cli
