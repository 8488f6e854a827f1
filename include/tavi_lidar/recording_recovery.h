#pragma once

// Recovering a recording whose writer died: every readable message of the
// input (its finished chunks, of every channel) is written into a new,
// complete and indexed MCAP file (zstd chunks, message indexes, summary,
// footer), with the input's schemas and channels. Attachments and metadata
// records are not carried over.

#include <tavi_lidar/export.h>
#include <tavi_lidar/recording_error.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

// What recoverRecording wrote and found.
struct RecordingRecovery {
  uint64_t messages = 0;        // messages written to the output
  bool input_finished = false;  // the input had its footer
  bool tail_lost = false;       // bytes at the input's end were not a whole record (or damaged)
};

// Reads `input` and writes `output` (created or replaced; it must not be the
// input). Throws RecordingError when the input cannot be read at all (not a
// regular file, not MCAP, no complete header, UNSUPPORTED features), and
// std::runtime_error when the output cannot be written. Nothing is written
// when the input is refused. One call per pair of files at a time.
TAVI_LIDAR_EXPORT RecordingRecovery recoverRecording(const std::string& input,
                                                     const std::string& output);

}  // namespace tavi_lidar
