#pragma once

// Why a recording cannot be read (or recovered).

#include <tavi_lidar/export.h>

#include <stdexcept>
#include <string>

namespace tavi_lidar {

// What went wrong with a recording (RecordingError::kind).
enum class RecordingErrorKind {
  CANNOT_OPEN,       // the file does not exist or cannot be opened or read
  NOT_REGULAR_FILE,  // a FIFO, a device, a directory: refused before any byte is read
  NOT_MCAP,          // the bytes are not an MCAP file
  DAMAGED,           // an MCAP file whose bytes contradict themselves (CRC, sizes, fields)
  UNSUPPORTED,       // valid MCAP this reader does not read (a compression, a size past a limit)
  NO_SUCH_CHANNEL,   // no point-cloud channel, or none on the topic asked for
};

// Thrown by RecordingReader and recoverRecording. what() is one sentence that
// names the file.
class TAVI_LIDAR_EXPORT RecordingError : public std::runtime_error {
 public:
  // `message` becomes what().
  RecordingError(RecordingErrorKind kind, const std::string& message);
  // What went wrong.
  RecordingErrorKind kind() const noexcept { return kind_; }

 private:
  RecordingErrorKind kind_;
};

}  // namespace tavi_lidar
