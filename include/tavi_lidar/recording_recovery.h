#pragma once

// Recovering a recording whose writer died: every readable message of the
// input (its finished chunks, of every channel) is written into a new,
// complete and indexed MCAP file (zstd chunks, message indexes, summary,
// footer), with the input's schemas and channels, and its whole metadata and
// attachment records (indexed in the output's summary); an attachment whose
// data does not read back whole (its CRC) is left out and counted.
//
// Damage inside the input is left out as RecordingReader leaves it out: the
// recovery goes on with the next whole record and lists each range it
// skipped. The output is bounded by what the input can hold: an input whose
// chunks claim more than kMaxClaimedExpansion times the bytes they store
// (past kClaimAllowance) is refused, naming the claim, before anything is
// written.

#include <tavi_lidar/export.h>
#include <tavi_lidar/recording_error.h>
#include <tavi_lidar/recording_reader.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar {

// What recoverRecording wrote and found.
struct RecordingRecovery {
  uint64_t messages = 0;        // messages written to the output
  bool input_finished = false;  // the input had its footer
  bool tail_lost = false;       // bytes at the input's end were not a whole record (or damaged)
  uint64_t channels = 0;        // channels written to the output
  // Damaged ranges of the input left out (not the lost tail).
  std::vector<RecordingSkippedRange> skipped;
  // Metadata and attachment records of the input the output does not
  // carry (an attachment whose data is damaged).
  uint64_t metadata_not_kept = 0;
  uint64_t attachments_not_kept = 0;
  // Whether anything of the input was left out.
  bool lostSomething() const {
    return tail_lost || !skipped.empty() || metadata_not_kept != 0 || attachments_not_kept != 0;
  }
};

// Real recordings compress a few times at most; far more than this is a
// claim no recording makes.
inline constexpr uint64_t kMaxClaimedExpansion = 64;
// Claims up to this many uncompressed bytes are never refused.
inline constexpr uint64_t kClaimAllowance = uint64_t{256} << 20;

// Reads `input` and writes `output` (created or replaced; it must not be the
// input). Throws RecordingError when the input cannot be read at all (not a
// regular file, not MCAP, no complete header, UNSUPPORTED features, chunks
// that claim far more than they store) or holds nothing to keep (no channel
// and no message), and std::runtime_error when the output cannot be
// written. Nothing is left at `output` when it throws. One call per pair of
// files at a time.
TAVI_LIDAR_EXPORT RecordingRecovery recoverRecording(const std::string& input,
                                                     const std::string& output);

}  // namespace tavi_lidar
