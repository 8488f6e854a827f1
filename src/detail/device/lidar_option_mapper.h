#pragma once

#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/types.h>

#include <unordered_map>
#include <utility>

namespace tavi_lidar::detail {

// Which command writes and which reads each option. kNoCommand (0xFFFF) in a
// position means the option has no command in that direction.
class LidarOptionMapper {
 public:
  using CommandPair = std::pair<LidarCommandInterface, LidarCommandInterface>;  // set, get
  using CommandMap = std::unordered_map<LidarOption, CommandPair>;

  LidarOptionMapper() = delete;

  // Built once (thread-safe static initialisation) and read-only afterwards.
  static const CommandMap& getCommandMap();
  static CommandMap initializeCommandMap();
};

}  // namespace tavi_lidar::detail
