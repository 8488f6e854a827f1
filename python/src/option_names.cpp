/*
 * Finds an option by its exact, case-sensitive name in a table that is built once, on the first
 * call, from the same option map as the Python enum.
 */
#include "option_names.h"

#include <map>
#include <stdexcept>

namespace tavi_lidar::python {

LidarOption optionFromName(const std::string& name) {
  static const std::map<std::string, LidarOption> names = [] {
    std::map<std::string, LidarOption> table;
#define TAVI_PY_OPTION_NAME(option, number) table.emplace(#option, LidarOption::option);
    TAVI_LIDAR_OPTION_MAP(TAVI_PY_OPTION_NAME)
#undef TAVI_PY_OPTION_NAME
    table.emplace("WARNING_INFO", LidarOption::WARNING_INFO);
    return table;
  }();
  auto it = names.find(name);
  if (it == names.end()) {
    throw std::invalid_argument("Unknown option: " + name);
  }
  return it->second;
}

}  // namespace tavi_lidar::python
