#pragma once

#include <tavi_lidar/device_config.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>
#include <tavi_lidar/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavi_lidar {

// Assembles a DeviceConfig in code. Setters chain; build() fills in defaults,
// checks the result and reports problems on standard error and by throwing
// std::invalid_argument. Not synchronised: use one builder on one thread.
class TAVI_LIDAR_EXPORT DeviceConfigBuilder {
 public:
  // Model SINGLE_LINE, protocol UDP, no address, port 0, heartbeat off.
  DeviceConfigBuilder();

  // The device name (log lines, recordings, the manager).
  DeviceConfigBuilder& setDeviceName(const std::string& name);
  // "single_line" or "multi_line" in any case; other texts give UNKNOWN,
  // which build() rejects.
  DeviceConfigBuilder& setType(const std::string& type);
  // "udp"/"UDP" or "tcp"/"TCP"; other texts give UNKNOWN.
  DeviceConfigBuilder& setProtocolType(const std::string& protocol);
  // Not validated here.
  DeviceConfigBuilder& setIP(const std::string& ip);
  DeviceConfigBuilder& setPort(uint16_t port);
  DeviceConfigBuilder& setEnableHeartbeat(bool enable);
  // See DeviceConfig::setHeartbeatTimeout; throws std::invalid_argument
  // outside its range.
  DeviceConfigBuilder& setHeartbeatTimeout(std::chrono::milliseconds timeout);
  // Off by default; recovery needs the heartbeat (see DeviceParams).
  DeviceConfigBuilder& setRecoverConnection(bool enable);
  // With recovery on, how long a stream may stay silent before it is
  // re-enabled; 0 (the default) is automatic (see DeviceParams).
  DeviceConfigBuilder& setStreamSilence(std::chrono::milliseconds silence);
  DeviceConfigBuilder& setCompleteRevolutionsOnly(bool enable);
  // How each frame's acquisition time is made (see DeviceParams).
  DeviceConfigBuilder& setTimeSource(LidarTimeSource source);
  // A new NetworkConfig loaded from the text; the builder's protocol follows
  // it. Throws std::runtime_error on a JSON parse or type error.
  DeviceConfigBuilder& setNetworkConfigJsonString(const std::string& json);
  // Receive batching of a shared transport (NetworkConfig::getReceiveBatchUs),
  // applied to the network configuration by build(), also to one loaded from
  // JSON text. Writes an error line and throws std::invalid_argument outside
  // 0 to NetworkConfig::kMaxReceiveBatchUs microseconds.
  DeviceConfigBuilder& setReceiveBatch(std::chrono::microseconds batch);
  // A new LoggerConfig (default constructor) loaded from the text. Throws
  // std::runtime_error on a JSON parse or type error.
  DeviceConfigBuilder& setLoggerConfigJsonString(const std::string& json);

  // A new DeviceConfig sharing the builder's network and logger
  // configurations. Defaults made here stay in the builder, so later builds
  // share them too.
  std::shared_ptr<DeviceConfig> build();
  // Network and logger configurations set and the protocol consistent with
  // the network configuration; writes the first failing rule to standard error.
  bool checkDeviceConfig() const;

  // Single-port mode on `ip` and `port`, empty channel map.
  static std::shared_ptr<NetworkConfig> getDefaultNetworkConfig(LidarType type,
                                                                LidarProtocolType protocol,
                                                                const std::string& ip,
                                                                uint16_t port);
  // LoggerConfig(): its directory is the working directory + "/logs".
  static std::shared_ptr<LoggerConfig> getDefaultLoggerConfig();

 private:
  std::string device_name_;
  std::shared_ptr<NetworkConfig> network_config_;
  std::shared_ptr<LoggerConfig> logger_config_;
  std::string network_config_json_;  // kept for reference, not read again
  std::string logger_config_json_;   // kept for reference, not read again
  DeviceParams params_;
  std::optional<uint32_t> receive_batch_us_;
};

}  // namespace tavi_lidar
