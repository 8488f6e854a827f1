/*
 * Answers whether a name exists in any of the registry's three tables, whatever its value type.
 */
#include "detail/capability/lidar_parameter.h"

namespace tavi_lidar::detail {

LidarParameter::~LidarParameter() = default;

bool LidarParameter::hasParameter(const std::string& name) const {
  return real_parameters_.count(name) != 0 || integer_parameters_.count(name) != 0 ||
         text_parameters_.count(name) != 0;
}

}  // namespace tavi_lidar::detail
