#pragma once

// Walks the data section of an MCAP file record by record, in file order,
// into chunks as well: each record is framed (opcode, length, content) and
// checked to lie within the data section (or its chunk). Records the reader
// uses (schema, channel, message) are handed out with their content; every
// other record is skipped without being read, and a chunk can be skipped
// whole. The walk ends at DataEnd, at a footer, or at the end given.
//
// A chunk of up to kWholeChunkSize uncompressed is decompressed whole, and
// its CRC checked, before its first record is handed out. A larger one is
// decompressed as a stream while its records are handed out (it is never
// held whole); its CRC is checked at its end.

#include <tavi_lidar/recording_reader.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recording/chunk_stream.h"
#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

inline constexpr uint8_t kAttachmentOpcode = 0x09;
inline constexpr uint8_t kMetadataOpcode = 0x0C;

class DataSectionWalker {
 public:
  static constexpr uint64_t kWholeChunkSize = uint64_t{64} << 20;

  struct Event {
    enum class Type { kRecord, kChunkBegin, kChunkEnd, kSkipped };
    Type type = Type::kRecord;
    uint8_t opcode = 0;
    std::string_view content;  // kRecord: valid until the next call
    bool in_chunk = false;
    uint64_t offset = 0;  // of the record, or of the chunk holding it
    // kChunkBegin: what the chunk states.
    uint64_t chunk_uncompressed_size = 0;
    uint64_t chunk_stored_size = 0;
    uint64_t chunk_start_time = 0;  // its first message's log time, as stated
    uint64_t chunk_end = 0;         // file offset after the chunk record
    // An attachment (with extras): its content length; content is empty.
    uint64_t record_length = 0;
  };

  struct Options {
    bool skip_damage = false;
    bool unfinished = false;  // the file has no footer: damage at its end is its tail
    // Offsets of the file's chunks (its chunk indexes), ascending; may be empty.
    std::vector<uint64_t> chunk_offsets;
    // Hand out metadata records, and attachment records unread.
    bool extras = false;
    // A chunk in a compression this reader lacks is left out as a skipped
    // range (its channels were reported at opening) instead of refused.
    bool skip_unsupported_chunks = false;
  };

  // Records from `start` (just after the header) up to `end`.
  DataSectionWalker(const RecordingFile& file, uint64_t start, uint64_t end)
      : DataSectionWalker(file, start, end, Options{}) {}
  DataSectionWalker(const RecordingFile& file, uint64_t start, uint64_t end, Options options);

  // The next event; false at the end. Throws RecordingError: DAMAGED for a
  // record past its bounds or a chunk that does not decompress to what it
  // states, UNSUPPORTED for an unknown compression or a size past a limit.
  bool next(Event& event);
  // After kChunkBegin: skip the chunk's records (no kChunkEnd follows).
  void skipChunk();
  // After kChunkBegin: the messages by channel that the message index
  // records right after the chunk list; false when no complete one follows.
  bool chunkIndexCounts(std::map<uint16_t, uint64_t>& counts) const;
  // Starts again at `start`.
  void restart(uint64_t start);

  // Offset of the top-level record the walk is at (the chunk being read).
  uint64_t recordOffset() const { return record_offset_; }
  // File offset after the last top-level record read (after the chunk, at
  // its end event).
  uint64_t position() const { return cursor_.position(); }
  // True once DataEnd (or a footer) ended the walk.
  bool sawDataEnd() const { return saw_data_end_; }

  // With skip_damage: the ranges left out so far, in file order.
  const std::vector<RecordingSkippedRange>& skipped() const { return skipped_; }
  // With skip_damage: the unfinished end of the file was not read.
  bool tailLost() const { return tail_lost_; }
  // A record the walker framed but its reader found damaged inside (a
  // schema or channel whose fields do not parse): kept as skipped.
  void noteDamagedRecord(const Event& event, const std::string& why);

 private:
  bool nextFramed(Event& event);
  bool nextTopLevel(Event& event);
  void skipDamage(const std::string& why, Event& event);
  // Where a whole record starts after `from`; end_ when none does.
  uint64_t resumeAfter(uint64_t from, bool chunk_framed) const;
  // Whether the bytes at `at` frame a record as the format says; `depth`
  // further records are checked behind one whose framing says little.
  bool plausibleRecordAt(uint64_t at, int depth) const;
  // File bytes, from the scan's window where it holds them.
  bool fetch(uint64_t at, uint8_t* out, size_t count) const;
  void addSkipped(uint64_t offset, uint64_t length, std::optional<uint64_t> lost,
                  const std::string& why);
  bool nextInChunk(Event& event);
  void readContent(uint64_t length, bool in_chunk);
  void bufferChunk();
  uint64_t chunkRemaining() const;

  const RecordingFile& file_;
  Options options_;
  FileCursor cursor_;
  uint64_t end_;
  uint64_t record_offset_ = 0;
  bool saw_data_end_ = false;
  bool done_ = false;

  bool in_chunk_ = false;
  bool chunk_framed_ = false;  // the top-level record being read is a chunk
  uint64_t chunk_offset_ = 0;
  uint64_t chunk_record_end_ = 0;  // file offset after the chunk record
  ChunkStream chunk_;
  bool chunk_buffered_ = false;  // the chunk is read whole into chunk_buffer_
  bool chunk_loaded_ = false;
  std::vector<uint8_t> chunk_buffer_;
  size_t chunk_pos_ = 0;
  std::vector<uint8_t> content_;
  uint64_t chunk_messages_ = 0;  // messages handed out from the chunk being read

  std::vector<RecordingSkippedRange> skipped_;
  bool tail_lost_ = false;
  // The bytes being scanned for the next record (during resumeAfter).
  mutable const std::vector<uint8_t>* scan_window_ = nullptr;
  mutable uint64_t scan_window_start_ = 0;
};

}  // namespace tavi_lidar::detail
