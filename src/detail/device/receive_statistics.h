#pragma once

#include <tavi_lidar/device_statistics.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "detail/device/counter_block.h"

namespace tavi_lidar::detail {

class NetworkComm;
class SocketStatisticsReader;

// A device's statistics from its counter groups: one entry per socket (the
// receive path's datagram and byte counts, the kernel's figures), the rows of
// the counter table counted by the receive path and the command exchange,
// and the baseline that resetStatistics() takes.
//
// Threads: openSockets() once, before any reading; everything else from any
// thread (the baseline has its own lock).
class ReceiveStatistics {
 public:
  // The sockets of `comm`, fixed from here on.
  void openSockets(NetworkComm& comm, bool single_port);

  // The counts since construction: channels and the RECEIVE and COMMAND rows
  // (the DEVICE rows are left at 0 for the caller to fill in).
  DeviceStatistics collect(const ReceiveCounters::Values& received,
                           const CommandCounters::Values& commands) const;

  // `now` less the baseline.
  DeviceStatistics sinceBaseline(DeviceStatistics now) const;
  void setBaseline(DeviceStatistics baseline);

 private:
  struct SocketSlot {
    LidarChannelType channel = LidarChannelType::COMMAND;
    bool single_port = false;
    size_t slot = 0;
    std::shared_ptr<SocketStatisticsReader> reader;  // UDP only
  };
  std::vector<SocketSlot> sockets_;

  mutable std::mutex baseline_mutex_;
  DeviceStatistics baseline_;
};

}  // namespace tavi_lidar::detail
