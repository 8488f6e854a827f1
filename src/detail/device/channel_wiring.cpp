#include "detail/device/channel_wiring.h"

#include <utility>

#include "detail/device/counter_block.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {

void wireReceivePath(NetworkComm& comm, bool single_port, ReceivePath& receive_path,
                     std::optional<ReceivePath::ScanSink> scans) {
  if (comm.getProtocolType() == LidarProtocolType::TCP) {
    // A TCP channel delivers a byte stream: cut it into packets first.
    receive_path.useStreamFramer();
  }
  if (scans) {
    receive_path.setScanSink(std::move(*scans));
  }
  // Small enough for std::function to hold it in place: no separate heap
  // object to reach for every datagram.
  struct Counted {
    ReceivePath* path;
    uint32_t slot;
    bool handle;
    void operator()(uint8_t const* data, size_t size) const {
      path->onReceived(slot, data, size, handle, Channel::receiveTime());
    }
  };
  static_assert(sizeof(Counted) <= 16);
  auto counted = [&receive_path](size_t slot, bool handle) {
    return Counted{&receive_path, static_cast<uint32_t>(slot), handle};
  };
  if (single_port) {
    TAVI_LOG_INFO("Registering data callback for single port");
    comm.setOnDataCallback(counted(kSingleChannelSlot, true));
  } else {
    // Responses and scan data both arrive on the command channel; the other
    // channels are only counted.
    TAVI_LOG_INFO("Registering data callback for command channel");
    for (LidarChannelType type : comm.getChannelTypes()) {
      const auto slot = static_cast<size_t>(type);
      if (slot >= kSingleChannelSlot) {
        continue;
      }
      comm.setOnDataCallback(type, counted(slot, type == LidarChannelType::COMMAND));
    }
  }
}

void sendOnCommandChannel(NetworkComm& comm, bool single_port,
                          const std::vector<uint8_t>& request) {
  if (single_port) {
    comm.sendData(request);
  } else {
    comm.sendData(LidarChannelType::COMMAND, request);
  }
}

void onCommandChannelConnected(NetworkComm& comm, bool single_port,
                               std::function<void()> connected) {
  // Packets are only read on the command channel (or the single one).
  if (single_port) {
    comm.setOnConnectedCallback(connected);
  } else {
    comm.setOnConnectedCallback(LidarChannelType::COMMAND, connected);
  }
}

}  // namespace tavi_lidar::detail

namespace tavi_lidar::detail {

void onCommandChannelLost(NetworkComm& comm, bool single_port, std::function<void()> lost) {
  if (single_port) {
    comm.setOnLostCallback(lost);
  } else {
    comm.setOnLostCallback(LidarChannelType::COMMAND, lost);
  }
}

}  // namespace tavi_lidar::detail

namespace tavi_lidar::detail {

void reconnectCommandChannel(NetworkComm& comm, bool single_port, const std::string& reason) {
  if (single_port) {
    comm.reconnect(reason);
  } else {
    comm.reconnect(LidarChannelType::COMMAND, reason);
  }
}

}  // namespace tavi_lidar::detail
