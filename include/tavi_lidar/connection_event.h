#pragma once

#include <chrono>
#include <string>

namespace tavi_lidar {

// Connection state as the heartbeat sees it.
enum class ConnectionState { REACHABLE, UNREACHABLE };

// A change of ConnectionState, as the heartbeat reports it.
struct ConnectionEvent {
  ConnectionState state = ConnectionState::REACHABLE;  // the state entered
  std::chrono::system_clock::time_point time{};        // when, on the host clock
  std::string reason;                                  // why, in one phrase
};

}  // namespace tavi_lidar
