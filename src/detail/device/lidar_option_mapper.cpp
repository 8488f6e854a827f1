/*
 * Builds the lookup from option to its set and get commands by expanding the option table once, on
 * the first call of getCommandMap().
 */
#include "detail/device/lidar_option_mapper.h"

#include <tavi_lidar/option_table.h>

namespace tavi_lidar::detail {
namespace {

// The command columns of the option table as values.
namespace commands {
using enum LidarCommandInterface;
constexpr auto NO_COMMAND = static_cast<LidarCommandInterface>(kNoCommand);
}  // namespace commands

}  // namespace

const LidarOptionMapper::CommandMap& LidarOptionMapper::getCommandMap() {
  static const CommandMap map = initializeCommandMap();
  return map;
}

LidarOptionMapper::CommandMap LidarOptionMapper::initializeCommandMap() {
  CommandMap map;
// Only the name, set and get columns are used. emplace keeps the first entry if an option appears
// twice.
#define TAVI_LIDAR_MAP_OPTION(name, value, set, get, kind, mapped, single, multi) \
  map.emplace(LidarOption::name, CommandPair{commands::set, commands::get});
  TAVI_LIDAR_OPTION_MAPPED_TABLE(TAVI_LIDAR_MAP_OPTION)
#undef TAVI_LIDAR_MAP_OPTION
  return map;
}

}  // namespace tavi_lidar::detail
