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

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "detail/recording/chunk_stream.h"
#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

class DataSectionWalker {
 public:
  static constexpr uint64_t kWholeChunkSize = uint64_t{64} << 20;

  struct Event {
    enum class Type { kRecord, kChunkBegin, kChunkEnd };
    Type type = Type::kRecord;
    uint8_t opcode = 0;
    std::string_view content;  // kRecord: valid until the next call
    bool in_chunk = false;
    uint64_t offset = 0;  // of the record, or of the chunk holding it
  };

  // Records from `start` (just after the header) up to `end`.
  DataSectionWalker(const RecordingFile& file, uint64_t start, uint64_t end);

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

 private:
  bool nextTopLevel(Event& event);
  bool nextInChunk(Event& event);
  void readContent(uint64_t length, bool in_chunk);
  void bufferChunk();
  uint64_t chunkRemaining() const;

  const RecordingFile& file_;
  FileCursor cursor_;
  uint64_t end_;
  uint64_t record_offset_ = 0;
  bool saw_data_end_ = false;
  bool done_ = false;

  bool in_chunk_ = false;
  uint64_t chunk_offset_ = 0;
  uint64_t chunk_record_end_ = 0;  // file offset after the chunk record
  ChunkStream chunk_;
  bool chunk_buffered_ = false;  // the chunk is read whole into chunk_buffer_
  bool chunk_loaded_ = false;
  std::vector<uint8_t> chunk_buffer_;
  size_t chunk_pos_ = 0;
  std::vector<uint8_t> content_;
};

}  // namespace tavi_lidar::detail
