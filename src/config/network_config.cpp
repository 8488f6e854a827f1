/*
 * Holds the network settings of a device and fills them from JSON text. A record starts from the
 * constructor or from defaults, and is then changed by range-checked setters or by
 * loadFromJsonString, which passes its tuning values through setters as well. Ports live in two
 * places, port_ for one shared port and ports_ for one per channel, and single_port_mode_ chooses
 * which of them the loader fills. A value that a setter rejects throws std::invalid_argument
 * before anything is stored, so the old value stays.
 */
#include <tavi_lidar/network_config.h>

#include <array>
#include <stdexcept>
#include <string>

#include "config/config_keys.h"
#include "config/config_parsers.h"
#include "config/json_config_reader.h"

namespace tavi_lidar {

namespace {

struct ChannelKey {
  LidarChannelType channel;
  const char* key;
};

// Filled in this order when the device uses one port per channel.
constexpr std::array<ChannelKey, 4> kChannelKeys{{
    {LidarChannelType::COMMAND, "command_port"},
    {LidarChannelType::POINT_CLOUD, "point_cloud_port"},
    {LidarChannelType::IMU, "imu_port"},
    {LidarChannelType::LOG, "log_port"},
}};

}  // namespace

NetworkConfig::NetworkConfig(LidarType type, LidarProtocolType protocol, const std::string& ip,
                             uint16_t port)
    : lidar_type_(type), protocol_type_(protocol), ip_(ip), single_port_mode_(true), port_(port) {}

// at() throws std::out_of_range for a channel with no entry, so ask hasChannel first when unsure.
uint16_t NetworkConfig::getPort(LidarChannelType channel) const {
  return ports_.at(channel);
}

bool NetworkConfig::hasChannel(LidarChannelType channel) const {
  return ports_.count(channel) != 0;
}

// A port map with exactly one entry counts as single port even when the flag is false; with no
// entry or several, the flag decides.
bool NetworkConfig::isSinglePort() const {
  return ports_.size() == 1 ? true : single_port_mode_;
}

void NetworkConfig::setReceivePoolBytes(uint64_t bytes) {
  if (bytes < kMinReceivePoolBytes || bytes > kMaxReceivePoolBytes) {
    throw std::invalid_argument(
        "receive_pool_bytes must be between " + std::to_string(kMinReceivePoolBytes) + " and " +
        std::to_string(kMaxReceivePoolBytes) + ", got " + std::to_string(bytes));
  }
  receive_pool_bytes_ = bytes;
}

void NetworkConfig::setTransportThreads(uint32_t threads) {
  if (threads > kMaxTransportThreads) {
    throw std::invalid_argument("transport_threads must be at most " +
                                std::to_string(kMaxTransportThreads) + ", got " +
                                std::to_string(threads));
  }
  transport_threads_ = threads;
}

void NetworkConfig::setReceiveBatchUs(uint32_t microseconds) {
  if (microseconds > kMaxReceiveBatchUs) {
    throw std::invalid_argument("receive_batch_us must be at most " +
                                std::to_string(kMaxReceiveBatchUs) + ", got " +
                                std::to_string(microseconds));
  }
  receive_batch_us_ = microseconds;
}

namespace {

void checkTcpRetryMs(uint32_t ms) {
  if (ms < NetworkConfig::kMinTcpRetryMs || ms > NetworkConfig::kMaxTcpRetryMs) {
    throw std::invalid_argument(
        "TCP retry delays must be between " + std::to_string(NetworkConfig::kMinTcpRetryMs) +
        " and " + std::to_string(NetworkConfig::kMaxTcpRetryMs) + " ms, got " + std::to_string(ms));
  }
}

}  // namespace

void NetworkConfig::setTcpRetryFirstMs(uint32_t ms) {
  checkTcpRetryMs(ms);
  tcp_retry_first_ms_ = ms;
}

void NetworkConfig::setTcpRetryMaxMs(uint32_t ms) {
  checkTcpRetryMs(ms);
  tcp_retry_max_ms_ = ms;
}

// Both values are checked before either is stored, so a bad max_ms cannot leave a new first delay
// paired with the old maximum.
void NetworkConfig::setTcpRetryDelays(uint32_t first_ms, uint32_t max_ms) {
  checkTcpRetryMs(first_ms);
  checkTcpRetryMs(max_ms);
  tcp_retry_first_ms_ = first_ms;
  tcp_retry_max_ms_ = max_ms;
}

void NetworkConfig::loadFromJsonString(const std::string& json) {
  using config_detail::kPortRange;
  // Absent keys give the values of a default record (the protocol aside).
  const NetworkConfig defaults;
  // A value that is not an object leaves every key absent: all defaults.
  const nlohmann::json root = config_detail::parseJsonConfig(json);
  config_detail::warnUnknownKeys(root, config_detail::keyList(config_detail::kNetworkKeys));
  // Read before the ports, because it decides which keys are used: "port" when true, the four
  // channel keys when false.
  single_port_mode_ =
      config_detail::readBoolean(root, "single_port_mode", defaults.single_port_mode_);
  ip_ = config_detail::readString(root, "ip", defaults.ip_);
  protocol_type_ = config_detail::parseProtocolSetting(
      config_detail::readString(root, "protocol", config_detail::kAbsentProtocolText), "protocol");
  // A port outside 0 to 65535 is an error, never a port of its low 16 bits.
  if (!single_port_mode_) {
    // A channel whose key is absent still gets an entry, holding the default record's port_, so
    // hasChannel is true for all four afterwards.
    for (const auto& entry : kChannelKeys) {
      ports_[entry.channel] = static_cast<uint16_t>(
          config_detail::readNumber(root, entry.key, defaults.port_, kPortRange));
    }
  } else {
    port_ =
        static_cast<uint16_t>(config_detail::readNumber(root, "port", defaults.port_, kPortRange));
  }
// Each row of the tuning table becomes one read and one setter call, with the row's key as the
// JSON key. The range is applied to the int64_t value before the cast to the getter's type, since
// narrowing first would wrap: 4294967297 would become 1 in a uint32_t.
#define TAVI_LIDAR_READ_TUNING(key, min, max, getter, setter, scope, description)    \
  setter(static_cast<decltype(defaults.getter())>(                                   \
      config_detail::readNumber(root, #key, static_cast<int64_t>(defaults.getter()), \
                                {static_cast<int64_t>(min), static_cast<int64_t>(max)})));
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_LIDAR_READ_TUNING)
#undef TAVI_LIDAR_READ_TUNING
}

}  // namespace tavi_lidar
