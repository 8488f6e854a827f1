#pragma once

namespace tavi_lidar::detail {

class CommandExchange;
class Handshake;
class Heartbeat;
class ReceivePath;
class ScanSettings;
class StreamSwitch;

// The parts of a device that bring its lidar back (the recovery and the
// stream watch act through them). All belong to the device and outlive
// whoever holds this.
struct DeviceParts {
  CommandExchange& exchange;
  Handshake& handshake;
  ScanSettings& scan_settings;
  StreamSwitch& stream;
  ReceivePath& receive_path;
  Heartbeat& heartbeat;
};

}  // namespace tavi_lidar::detail
