#pragma once

#include <tavi_lidar/types.h>

#include <mutex>
#include <string>

namespace tavi_lidar::detail {

class OptionAccess;

// Who the device is and how it greets its lidar: the name and model family
// from the configuration, the connection handshake, and the identity the
// lidar reports (serial number, firmware and FPGA versions, product model).
//
// Threads: describe() once, before any other thread uses the device; connect()
// and loadDeviceInfo() on the thread that initialises or recovers the device;
// the accessors from any thread (the identity is reloaded by a recovery, so
// info() copies it under a lock).
class Handshake {
 public:
  explicit Handshake(OptionAccess& options) : options_(options) {}

  // The configured identity: name, model family, address and single port.
  void describe(std::string name, LidarType type, std::string ip, uint16_t port);

  // "Connecting to device: {}", then the INITIATE_DEVICE_CONNECTION write;
  // its result (0 when answered).
  int connect();
  // Reads the four identity strings; a failed read leaves its field empty.
  void loadDeviceInfo();

  const std::string& name() const { return name_; }
  LidarType type() const { return type_; }
  DeviceInfo info() const;

 private:
  OptionAccess& options_;
  std::string name_;
  LidarType type_ = LidarType::UNKNOWN;
  mutable std::mutex info_mutex_;
  DeviceInfo info_;
};

}  // namespace tavi_lidar::detail
