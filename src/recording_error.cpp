/*
 * Pairs the message of a std::runtime_error with a RecordingErrorKind.
 */
#include <tavi_lidar/recording_error.h>

namespace tavi_lidar {

RecordingError::RecordingError(RecordingErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

}  // namespace tavi_lidar
