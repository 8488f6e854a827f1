/*
 * Turns enumeration values into their names, with "UNKNOWN" for values outside the lists. The
 * cases for LidarOption and Status are generated from map macros and follow them, while LidarType
 * is listed by hand and needs a new case for each new type.
 */
#include <tavi_lidar/types.h>

namespace tavi_lidar {

std::string asStringLiteral(LidarOption option) {
  switch (option) {
// #name turns the enumerator into text, so an entry SCAN_SPEED becomes a case that returns
// "SCAN_SPEED"; value is not used.
#define TAVI_LIDAR_OPTION_CASE(name, value) \
  case LidarOption::name:                   \
    return #name;
    TAVI_LIDAR_OPTION_MAP(TAVI_LIDAR_OPTION_CASE)
#undef TAVI_LIDAR_OPTION_CASE
    default:
      return "UNKNOWN";
  }
}

std::string asStringLiteral(Status status) {
  switch (status) {
#define TAVI_LIDAR_STATUS_CASE(name, value) \
  case Status::name:                        \
    return #name;
    TAVI_LIDAR_STATUS_MAP(TAVI_LIDAR_STATUS_CASE)
#undef TAVI_LIDAR_STATUS_CASE
    default:
      return "UNKNOWN";
  }
}

std::string asStringLiteral(LidarType type) {
  switch (type) {
    case LidarType::SINGLE_LINE:
      return "SINGLE_LINE";
    case LidarType::MULTI_LINE:
      return "MULTI_LINE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace tavi_lidar
