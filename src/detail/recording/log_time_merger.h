#pragma once

// The messages of a data section in log-time order, for the raw layer.
//
// A first pass reads only the chunks' headers (where each chunk is and the
// log time of its first message, as stated). Chunks are then opened in the
// order of those times: before a message is handed out, every chunk that
// could hold an earlier one is open, its messages sorted by log time (a
// stable sort of views into the decompressed chunk: no copy), and the
// open chunks and the messages outside chunks are merged. In a file
// written in log-time order one chunk is open at a time; chunks whose times
// overlap are open together, up to kMaxOpenBytes of them (past that, the
// order is kept within what is open). Messages outside chunks come in file
// order among themselves. Ties keep file order.
//
// A chunk larger than the walker decompresses whole is streamed: its
// messages are copied. Damage is skipped as the walker skips it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detail/recording/data_section_walker.h"
#include "detail/recording/raw_message.h"
#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

class LogTimeMerger {
 public:
  static constexpr uint64_t kMaxOpenBytes = uint64_t{512} << 20;

  // `filter`: the channels wanted (sorted; nullopt: all). `chunk_channels`:
  // from the chunk indexes, the channels each chunk holds (a chunk that
  // holds none wanted is not opened).
  LogTimeMerger(const RecordingFile& file, uint64_t data_start, uint64_t data_end,
                DataSectionWalker::Options options, std::optional<std::vector<uint16_t>> filter,
                const std::map<uint64_t, std::vector<uint16_t>>& chunk_channels);

  // The next message; false at the end. Its data is valid until the next call.
  bool next(RawMessage& message);

  // Ranges skipped so far, by every walk (in no particular order).
  std::vector<RecordingSkippedRange> skipped() const;
  bool tailLost() const;

 private:
  struct ChunkPlace {
    uint64_t offset = 0;
    uint64_t start_time = 0;
    uint64_t size = 0;  // uncompressed
  };
  struct Entry {
    RawMessage message;
    uint64_t position = 0;  // file order, for ties
  };
  struct OpenChunk {
    std::unique_ptr<DataSectionWalker> walker;
    std::vector<Entry> entries;
    size_t next = 0;
    uint64_t size = 0;
    std::deque<std::string> copies;  // a streamed chunk's messages
  };

  bool wanted(uint16_t channel_id) const;
  void open(const ChunkPlace& place);
  bool advanceLoose();

  const RecordingFile& file_;
  uint64_t data_end_;
  DataSectionWalker::Options options_;
  std::optional<std::vector<uint16_t>> filter_;
  std::vector<ChunkPlace> chunks_;  // by stated start time
  size_t next_chunk_ = 0;
  std::vector<std::unique_ptr<OpenChunk>> open_;
  uint64_t open_bytes_ = 0;

  std::unique_ptr<DataSectionWalker> loose_;  // messages outside chunks
  std::optional<Entry> loose_head_;
  bool loose_delivered_ = false;  // loose_head_ was handed out
  std::vector<RecordingSkippedRange> directory_skipped_;
  std::vector<RecordingSkippedRange> closed_skipped_;  // of chunks done with
  bool tail_lost_ = false;
};

}  // namespace tavi_lidar::detail
