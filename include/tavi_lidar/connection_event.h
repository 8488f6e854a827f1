#pragma once

#include <chrono>
#include <string>

namespace tavi_lidar {

// Connection state as the heartbeat sees it.
enum class ConnectionState { REACHABLE, UNREACHABLE };

struct ConnectionEvent {
  ConnectionState state = ConnectionState::REACHABLE;
  std::chrono::system_clock::time_point time{};
  std::string reason;
};

}  // namespace tavi_lidar
