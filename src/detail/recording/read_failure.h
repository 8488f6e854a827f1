#pragma once

// The sentences of RecordingError, one form per kind, so that every part of
// the reader words a failure the same way.

#include <tavi_lidar/recording_error.h>

#include <string>

namespace tavi_lidar::detail {

[[noreturn]] inline void throwNotMcap(const std::string& path, const std::string& why = "") {
  throw RecordingError(RecordingErrorKind::NOT_MCAP,
                       path + " is not an MCAP file" + (why.empty() ? "" : " (" + why + ")"));
}

[[noreturn]] inline void throwDamaged(const std::string& path, const std::string& why) {
  throw RecordingError(RecordingErrorKind::DAMAGED, path + " is damaged: " + why);
}

[[noreturn]] inline void throwUnsupported(const std::string& path, const std::string& why) {
  throw RecordingError(RecordingErrorKind::UNSUPPORTED,
                       path + " uses an unsupported feature: " + why);
}

}  // namespace tavi_lidar::detail
