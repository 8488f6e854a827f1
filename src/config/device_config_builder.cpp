#include <tavi_lidar/device_config_builder.h>

#include <iostream>
#include <stdexcept>

#include "config/config_parsers.h"
#include "detail/logger/plain_lines.h"

namespace tavi_lidar {

namespace {

[[noreturn]] void failBuild(const char* text) {
  TAVI_PLAIN_LINE(spdlog::level::err, ERR, text);
  throw std::invalid_argument(text);
}

// Its constant result lets a check print its reason and return false in one statement.
bool failCheck(const char* text) {
  TAVI_PLAIN_LINE(spdlog::level::err, ERR, text);
  return false;
}

}  // namespace

// With these starting values a caller may leave out both setType and setProtocolType.
DeviceConfigBuilder::DeviceConfigBuilder() {
  params_.type = LidarType::SINGLE_LINE;
  params_.protocol = LidarProtocolType::UDP;
}

DeviceConfigBuilder& DeviceConfigBuilder::setDeviceName(const std::string& name) {
  device_name_ = name;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setType(const std::string& type) {
  // An unrecognised text is not reported here; it gives UNKNOWN, which build() rejects.
  params_.type = config_detail::parseLidarType(type);
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setProtocolType(const std::string& protocol) {
  // An unrecognised text gives UNKNOWN, which build() refuses when it has to create the network
  // record itself.
  params_.protocol = config_detail::parseProtocolType(protocol);
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setIP(const std::string& ip) {
  params_.ip = ip;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setPort(uint16_t port) {
  params_.port = port;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setEnableHeartbeat(bool enable) {
  params_.enable_heartbeat = enable;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setHeartbeatTimeout(std::chrono::milliseconds timeout) {
  DeviceConfig check("", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  check.setHeartbeatTimeout(timeout);
  params_.heartbeat_timeout_ms = timeout.count();
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setRecoverConnection(bool enable) {
  params_.recover_connection = enable;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setStreamSilence(std::chrono::milliseconds silence) {
  params_.stream_silence_ms = silence.count();
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setCompleteRevolutionsOnly(bool enable) {
  params_.complete_revolutions_only = enable;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setTimeSource(LidarTimeSource source) {
  params_.time_source = source;
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setNetworkConfigJsonString(const std::string& json) {
  network_config_json_ = json;
  network_config_ = std::make_shared<NetworkConfig>();
  // On failure the partly loaded record stays and the protocol is unchanged.
  network_config_->loadFromJsonString(json);
  // Taking over the record's protocol is what lets checkDeviceConfig() pass without a separate
  // setProtocolType call.
  params_.protocol = network_config_->getProtocolType();
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setReceiveBatch(std::chrono::microseconds batch) {
  // Both limits are allowed. The test comes before the narrowing below, where -1 would turn into
  // 4294967295.
  if (batch.count() < 0 || batch.count() > NetworkConfig::kMaxReceiveBatchUs) {
    failBuild("DeviceConfigBuilder: receive batch must be between 0 and 100000 microseconds");
  }
  // Only remembered here, because the network record may not exist yet; build() applies it, so the
  // order of the setters does not matter.
  receive_batch_us_ = static_cast<uint32_t>(batch.count());
  return *this;
}

DeviceConfigBuilder& DeviceConfigBuilder::setLoggerConfigJsonString(const std::string& json) {
  logger_config_json_ = json;
  // Replaces any earlier logger record before loading, so the new one stays even if the load
  // throws.
  logger_config_ = std::make_shared<LoggerConfig>();
  logger_config_->loadFromJsonString(json);
  return *this;
}

std::shared_ptr<DeviceConfig> DeviceConfigBuilder::build() {
  if (device_name_.empty() || params_.type == LidarType::UNKNOWN) {
    failBuild("You must set device name, model  before building device config");
  }
  if (!network_config_) {
    // These values are required only when no network record was loaded from JSON. Port 0 counts as
    // not set.
    if (params_.protocol == LidarProtocolType::UNKNOWN || params_.ip.empty() || params_.port == 0) {
      failBuild("DeviceConfigBuilder: you must set network config json string or protocol type");
    }
    network_config_ =
        getDefaultNetworkConfig(params_.type, params_.protocol, params_.ip, params_.port);
  }
  // Applies to a loaded record as well as a default one. If the setter was never called, the
  // record keeps its own value.
  if (receive_batch_us_) {
    network_config_->setReceiveBatchUs(*receive_batch_us_);
  }
  auto config = std::make_shared<DeviceConfig>(device_name_, params_.type, params_.protocol);
  if (!logger_config_) {
    TAVI_PLAIN_LINE(spdlog::level::info, ERR,
                    "Logger config is not set, using default logger config");
    logger_config_ = getDefaultLoggerConfig();
  }
  config->setNetworkConfig(network_config_);
  config->setLoggerConfig(logger_config_);
  config->setParams(params_);
  // Tests the builder's own fields, not `config`. A failure prints two lines, the specific reason
  // and then this general one, and the new config is dropped by the throw.
  if (!checkDeviceConfig()) {
    failBuild("DeviceConfigBuilder: device config is invalid");
  }
  return config;
}

bool DeviceConfigBuilder::checkDeviceConfig() const {
  if (!network_config_) {
    return failCheck("DeviceConfigBuilder: network config is not set");
  }
  if (!logger_config_) {
    return failCheck("DeviceConfigBuilder: logger config is not set");
  }
  // Reached when the protocol is changed after the JSON was loaded: a TCP record followed by
  // setProtocolType("udp") fails here.
  if (params_.protocol != network_config_->getProtocolType()) {
    return failCheck("DeviceConfigBuilder: protocol type mismatch");
  }
  return true;
}

std::shared_ptr<NetworkConfig> DeviceConfigBuilder::getDefaultNetworkConfig(
    LidarType type, LidarProtocolType protocol, const std::string& ip, uint16_t port) {
  return std::make_shared<NetworkConfig>(type, protocol, ip, port);
}

std::shared_ptr<LoggerConfig> DeviceConfigBuilder::getDefaultLoggerConfig() {
  return std::make_shared<LoggerConfig>();
}

}  // namespace tavi_lidar
