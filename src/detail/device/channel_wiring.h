#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detail/device/receive_path.h"

namespace tavi_lidar::detail {

class NetworkComm;

// Which of a device's channels carries what. Responses and scan data arrive
// on the command channel (or the single one); requests leave on it, and its
// connections are the ones a TCP device watches. The other channels are only
// counted.

// Hands what every channel receives to `receive_path`: a TCP transport's byte
// stream through the path's framer, scan packets to `scans` when given.
void wireReceivePath(NetworkComm& comm, bool single_port, ReceivePath& receive_path,
                     std::optional<ReceivePath::ScanSink> scans);

// Sends one request on the command channel.
void sendOnCommandChannel(NetworkComm& comm, bool single_port, const std::vector<uint8_t>& request);

// Calls `connected` on the loop thread each time the command channel connects.
void onCommandChannelConnected(NetworkComm& comm, bool single_port,
                               std::function<void()> connected);
// Calls `lost` on the loop thread each time the command channel's
// established connection is lost.
void onCommandChannelLost(NetworkComm& comm, bool single_port, std::function<void()> lost);
// TCP: ends the command channel's connection as lost with `reason`, to
// connect again (see NetworkComm::reconnect).
void reconnectCommandChannel(NetworkComm& comm, bool single_port, const std::string& reason);

}  // namespace tavi_lidar::detail
