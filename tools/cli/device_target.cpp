/*
 * Turns the device flags into a configuration and the configuration into a device. addOptions
 * binds the flags to the target's fields, makeConfig reads them after parsing, and openDevice
 * probes the address before it lets the factory build anything. Failures leave as UsageError or
 * CliError with text for the user, and a Ctrl-C during the probe as Interrupted.
 */
#include "device_target.h"

#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/network_config.h>

#include <CLI/CLI.hpp>
#include <chrono>

#include "cli_error.h"
#include "interrupt.h"
#include "reachability_probe.h"

namespace tavi_cli {
namespace {

using tavi_lidar::DeviceConfig;
using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;

// The device's own exchanges wait this long for an answer.
constexpr std::chrono::milliseconds kExchangeTimeout{3000};

// A network with one port uses it for commands too; otherwise the command channel has its own
// port.
uint16_t commandPort(const tavi_lidar::NetworkConfig& network) {
  return network.isSinglePort() ? network.getPort() : network.getPort(LidarChannelType::COMMAND);
}

}  // namespace

// The options write straight into this object, so it must stay in place until parsing is over.
void DeviceTarget::addOptions(CLI::App& command) {
  auto* ip_option = command.add_option("--ip", ip, "lidar address (IPv4)")->check(CLI::ValidIPV4);
  command.add_option("--port", port, "lidar command port")->capture_default_str();
  command.add_flag("--tcp", tcp, "use TCP instead of UDP");
  command.add_option("--model", model, "model family")
      ->check(CLI::IsMember({"single_line", "multi_line"}))
      ->capture_default_str();
  auto* config_option = command.add_option("--config", config_path,
                                           "TOML device configuration file (instead of --ip)");
  config_option->check(CLI::ExistingFile);
  // Giving both is refused while parsing, so makeConfig need not choose between them.
  ip_option->excludes(config_option);
}

std::shared_ptr<DeviceConfig> DeviceTarget::makeConfig() const {
  // A file decides everything: the port, tcp and model fields are not read on this path.
  if (!config_path.empty()) {
    try {
      auto config = std::make_shared<DeviceConfig>(config_path);
      // openDevice dereferences the network settings without a check of its own, so a file without
      // them has to stop here.
      if (!config->getNetworkConfig()) {
        throw CliError(config_path + " has no network settings for the device");
      }
      return config;
    } catch (const CliError&) {
      // The error thrown above leaves with its own message, not reworded by the general handler
      // below.
      throw;
    } catch (const std::exception& e) {
      throw CliError("cannot read " + config_path + ": " + e.what());
    }
  }
  if (ip.empty()) {
    throw UsageError(
        "which lidar? give --ip ADDRESS (and --port, --tcp, --model) or --config FILE");
  }
  try {
    return tavi_lidar::DeviceConfigBuilder()
        .setDeviceName("tavi-lidar")
        .setType(model)
        .setProtocolType(tcp ? "tcp" : "udp")
        .setIP(ip)
        .setPort(port)
        // The process logger is set up by the program itself; this only
        // keeps the builder from announcing its default.
        .setLoggerConfigJsonString(R"({"log_to_file": false})")
        .build();
  } catch (const std::exception& e) {
    throw CliError(std::string("invalid device settings: ") + e.what());
  }
}

std::string describeEndpoint(const DeviceConfig& config) {
  const auto network = config.getNetworkConfig();
  if (!network) {
    return "(no address)";
  }
  const bool tcp = network->getProtocolType() == LidarProtocolType::TCP;
  return network->getIp() + ":" + std::to_string(commandPort(*network)) + (tcp ? "/tcp" : "/udp");
}

std::shared_ptr<tavi_lidar::Device> openDevice(const DeviceTarget& target) {
  const auto config = target.makeConfig();
  const auto network = config->getNetworkConfig();
  const bool tcp = network->getProtocolType() == LidarProtocolType::TCP;
  const ProbeResult probe = probeLidar(network->getIp(), commandPort(*network), tcp,
                                       kExchangeTimeout, [] { return interrupted(); });
  // Checked before the answer, so that a probe cut short by Ctrl-C is not reported as a lidar that
  // does not answer.
  if (interrupted()) {
    throw Interrupted();
  }
  if (!probe.answered) {
    throw CliError("the lidar at " + describeEndpoint(*config) + " does not answer (" +
                   probe.reason + "); check the address, the port and --tcp");
  }
  try {
    return tavi_lidar::DeviceFactory::create(config);
  } catch (const std::exception& e) {
    throw CliError("cannot set up the lidar at " + describeEndpoint(*config) + ": " + e.what());
  }
}

}  // namespace tavi_cli
