#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>
#include <tavi_lidar/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace tavi_lidar {

// How one device is set up: its name, parameters and (shared) network and
// logging settings. Built on one thread, read only afterwards.
class TAVI_LIDAR_EXPORT DeviceConfig {
 public:
  // Parameters at their defaults, model type SINGLE_LINE.
  DeviceConfig(std::string name, std::shared_ptr<NetworkConfig> network,
               std::shared_ptr<LoggerConfig> logger);
  // Parameters at their defaults with the given type and protocol; no network
  // or logger configuration.
  DeviceConfig(std::string name, LidarType type, LidarProtocolType protocol);
  // Reads the [device] and [logging] sections of a TOML file. Throws
  // std::runtime_error when the file cannot be read or parsed or is a
  // directory, or when a key has the wrong type or a number outside the range
  // of its field; errors about a key end with its key path and the file, for
  // example " (key 'device.front.network.port' in 'lidar.toml')".
  explicit DeviceConfig(const std::string& configFilePath);

  // Reads the keys of one TOML device entry (name, type, the parameter keys
  // such as enable_heartbeat or heartbeat_interval_ms, and network; the key
  // reference of the configuration guide lists them all) from a JSON object;
  // keys it lacks keep their values. Throws std::runtime_error like the file
  // form.
  void loadFromJsonString(const std::string& json);

  // The name in log lines, recordings and the manager.
  std::string getDeviceName() const { return device_name_; }
  // Address, port, transport and socket settings.
  std::shared_ptr<NetworkConfig> getNetworkConfig() const { return network_config_; }
  // The device's logger settings.
  std::shared_ptr<LoggerConfig> getLoggerConfig() const { return logger_config_; }
  // Replaces the network settings.
  void setNetworkConfig(std::shared_ptr<NetworkConfig> config) {
    network_config_ = std::move(config);
  }
  // Replaces the logger settings.
  void setLoggerConfig(std::shared_ptr<LoggerConfig> config) { logger_config_ = std::move(config); }

  // Stores the option timeout (option_timeout_ms of the parameters). It is
  // kept with the configuration and returned by getOptionTimeout(), nothing
  // more: an option read or write waits the command exchange's fixed 3
  // seconds for its answer, whatever this value is.
  void setOptionTimeout(std::chrono::milliseconds timeout) {
    params_.option_timeout_ms = timeout.count();
  }
  // The stored option timeout (see setOptionTimeout); not the time an option
  // read or write waits.
  std::chrono::milliseconds getOptionTimeout() const {
    return std::chrono::milliseconds(params_.option_timeout_ms);
  }
  // How long a heartbeat probe waits for its answer, in milliseconds
  // (kMinHeartbeatTimeoutMs to kMaxHeartbeatTimeoutMs; key
  // "heartbeat_timeout_ms"). The default is the command exchange's fixed
  // wait. A shorter one finds a lost lidar sooner, and also schedules the
  // probes one interval apart from start to start; the host's own exchanges
  // keep their 3 s wait.
  static constexpr int64_t kMinHeartbeatTimeoutMs = 10;
  static constexpr int64_t kMaxHeartbeatTimeoutMs = 3000;
  // Throws std::invalid_argument outside the range above.
  void setHeartbeatTimeout(std::chrono::milliseconds timeout);
  // How long a heartbeat probe waits for its answer.
  std::chrono::milliseconds getHeartbeatTimeout() const {
    return std::chrono::milliseconds(params_.heartbeat_timeout_ms);
  }
  // Off by default; see DeviceParams.
  void setRecoverConnection(bool on) { params_.recover_connection = on; }
  // Whether a lost lidar is reconnected (see DeviceParams).
  bool getRecoverConnection() const { return params_.recover_connection; }
  // 0 (the default): automatic; see DeviceParams::stream_silence_ms.
  void setStreamSilence(std::chrono::milliseconds silence) {
    params_.stream_silence_ms = silence.count();
  }
  // How long the scan data may be silent before the stream is re-enabled.
  std::chrono::milliseconds getStreamSilence() const {
    return std::chrono::milliseconds(params_.stream_silence_ms);
  }
  // Whether only complete revolutions are delivered (see DeviceParams).
  void setCompleteRevolutionsOnly(bool on) { params_.complete_revolutions_only = on; }
  // Whether only complete revolutions are delivered (see DeviceParams).
  bool getCompleteRevolutionsOnly() const { return params_.complete_revolutions_only; }
  // How each frame's acquisition time is made (see DeviceParams).
  void setTimeSource(LidarTimeSource source) { params_.time_source = source; }
  // How each frame's acquisition time is made (see DeviceParams).
  LidarTimeSource getTimeSource() const { return params_.time_source; }

  // The model family.
  LidarType getLidarType() const { return params_.type; }
  // All operating parameters.
  const DeviceParams& getParams() const { return params_; }
  // Replaces all operating parameters.
  void setParams(const DeviceParams& params) { params_ = params; }

  // The protocol of the network configuration. Throws std::invalid_argument
  // when the configuration has no network settings.
  LidarProtocolType getProtocolType() const;

 private:
  std::string device_name_;
  DeviceParams params_;
  std::shared_ptr<NetworkConfig> network_config_;
  std::shared_ptr<LoggerConfig> logger_config_;
};

}  // namespace tavi_lidar
