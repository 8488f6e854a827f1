#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace tavi_lidar {

// How a device is reached: protocol, address and either one shared port or
// one port per channel. Built on one thread, read only afterwards.
class TAVI_LIDAR_EXPORT NetworkConfig {
 public:
  NetworkConfig() = default;
  // Single-port mode on `port`; the channel map stays empty.
  NetworkConfig(LidarType type, LidarProtocolType protocol, const std::string& ip, uint16_t port);

  LidarProtocolType getProtocolType() const { return protocol_type_; }
  std::string getIp() const { return ip_; }
  uint16_t getPort() const { return port_; }
  // Throws std::out_of_range ("map::at") when the channel has no port.
  uint16_t getPort(LidarChannelType channel) const;
  bool hasChannel(LidarChannelType channel) const;
  // True when the map holds exactly one entry, otherwise the single-port flag.
  bool isSinglePort() const;

  // Settings in code, for hosts that do not use JSON text: the port of one
  // channel (replacing an earlier one) and the single-port switch.
  void setPort(LidarChannelType channel, uint16_t port) { ports_[channel] = port; }
  void setSinglePortMode(bool single_port) { single_port_mode_ = single_port; }

  // Reads network settings from JSON text; throws std::runtime_error on a
  // parse or type error or a port outside 0 to 65535, after writing the same
  // text to standard error. An unrecognised protocol text gives UNKNOWN and a
  // warning on standard error.
  void loadFromJsonString(const std::string& json);

 private:
  LidarType lidar_type_ = LidarType::UNKNOWN;
  LidarProtocolType protocol_type_ = LidarProtocolType::UNKNOWN;
  std::string ip_ = "192.168.1.100";
  std::map<LidarChannelType, uint16_t> ports_;
  bool single_port_mode_ = true;
  uint16_t port_ = 2401;
};

}  // namespace tavi_lidar
