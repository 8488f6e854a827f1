/*
 * Translates between the library's enumerations and their texts. The option and status names are
 * generated from the lists that the headers define, the others are spelt out by hand. Values
 * outside an enumeration still get a text, either "UNKNOWN" or that of a regular state.
 */
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/types.h>

namespace tavi_lidar {

std::string asStringLiteral(LidarOption option) {
  switch (option) {
// Expands to one case for each entry of the option list, with the enumerator's own spelling as
// text, so a new option needs no change here.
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

std::string timeSourceName(LidarTimeSource source) {
  switch (source) {
    case LidarTimeSource::RECEIVE_TIME:
      return "receive_time";
    case LidarTimeSource::HOST:
      return "host";
    case LidarTimeSource::LIDAR_CLOCK:
    default:
      return "lidar_clock";
  }
}

// Tries each source against timeSourceName(), so both directions share one spelling. The match is
// exact, including case, and source is left unchanged when nothing fits. A new source has to be
// added to this list as well.
bool timeSourceFromName(const std::string& text, LidarTimeSource& source) {
  for (const auto candidate :
       {LidarTimeSource::LIDAR_CLOCK, LidarTimeSource::RECEIVE_TIME, LidarTimeSource::HOST}) {
    if (text == timeSourceName(candidate)) {
      source = candidate;
      return true;
    }
  }
  return false;
}

const char* clockStateName(LidarClockState state) {
  switch (state) {
    case LidarClockState::LOCKED:
      return "locked";
    case LidarClockState::STOPPED:
      return "stopped";
    case LidarClockState::LEARNING:
    default:
      return "learning";
  }
}

}  // namespace tavi_lidar
