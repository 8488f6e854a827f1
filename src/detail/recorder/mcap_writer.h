#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detail/recorder/buffered_file.h"
#include "detail/recorder/mcap_record_buffer.h"
#include "detail/recorder/mcap_types.h"
#include "detail/recorder/write_status.h"
#include "detail/recorder/zstd_compressor.h"

namespace tavi_lidar::detail {

// Writes one MCAP file: magic and header, then schema and channel records in
// the data section as they are added, then messages gathered into chunks
// (zstd-compressed, each followed by the message indexes of its channels).
// Metadata and attachment records go to the data section as they are added.
// close() ends the data section with its CRC and writes the summary
// (schemas, channels, statistics, chunk, attachment and metadata indexes),
// the summary offsets and the footer with the summary CRC.
//
// Every finished chunk is handed to the operating system together with its
// message indexes, so a process that dies mid-recording leaves a file whose
// finished chunks a streaming reader recovers; only close() makes the file
// indexed. Chunks close by size and, with chunk_max_age, by age (checked on
// each write and by closeChunkIfDue for a stream that went quiet). Not
// thread-safe: one thread uses a writer at a time.
class McapWriter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit McapWriter(McapWriterOptions options);
  ~McapWriter();  // closes an open file
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;

  // Creates (or truncates) the file and writes the magic and the header.
  WriteStatus open(const std::string& path);
  bool isOpen() const { return file_.isOpen(); }

  // Give the record its id (1, 2, ...) and write it to the data section.
  WriteStatus addSchema(McapSchema& schema);
  WriteStatus addChannel(McapChannel& channel);

  // Appends a message to the open chunk; a chunk that reaches the chunk size
  // is written out. The message's channel must have been added.
  WriteStatus write(const McapMessage& message);

  // A metadata record, written to the data section at once (outside any
  // chunk) and indexed in the summary.
  WriteStatus addMetadata(const std::string& name,
                          const std::map<std::string, std::string>& entries);
  // An attachment record with its CRC, written and indexed the same way.
  WriteStatus addAttachment(const std::string& name, const std::string& media_type,
                            uint64_t log_time, uint64_t create_time, const void* data, size_t size);

  // Hands everything written so far to the operating system (the open
  // chunk stays in memory).
  WriteStatus flush();
  // Writes out the open chunk, if any, and flushes.
  WriteStatus closeChunk();
  // When the open chunk reaches chunk_max_age; nullopt without an open chunk
  // or without the option.
  std::optional<Clock::time_point> chunkDeadline() const;
  // closeChunk() once `now` has reached the deadline.
  WriteStatus closeChunkIfDue(Clock::time_point now);

  // Writes the rest of the file and closes it. Idempotent.
  WriteStatus close();

 private:
  struct ChunkIndex {
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    uint64_t chunk_start_offset = 0;
    uint64_t chunk_length = 0;
    std::map<uint16_t, uint64_t> message_index_offsets;
    uint64_t message_index_length = 0;
    std::string compression;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
  };
  // One (log time, offset in the chunk's records) per message, by channel.
  using ChunkMessageIndex = std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>>;

  WriteStatus writeBytes(const void* data, size_t size);
  WriteStatus writeRecord(const McapRecordBuffer& record) {
    return writeBytes(record.data(), record.size());
  }
  WriteStatus finishChunk();
  bool chunkDeadlinePassed(Clock::time_point now) const;
  WriteStatus writeMessageIndexes(ChunkIndex& index);
  WriteStatus writeSummaryAndFooter();
  void encodeSchema(McapRecordBuffer& out, const McapSchema& schema) const;
  void encodeChannel(McapRecordBuffer& out, const McapChannel& channel) const;

  McapWriterOptions options_;
  BufferedFile file_;
  ZstdCompressor compressor_;
  uint32_t crc_ = 0;  // running CRC-32 of the data section, then of the summary

  std::vector<McapSchema> schemas_;
  std::vector<McapChannel> channels_;

  // The open chunk.
  McapRecordBuffer chunk_;
  ChunkMessageIndex chunk_message_index_;
  uint64_t chunk_start_time_ = 0;
  uint64_t chunk_end_time_ = 0;
  Clock::time_point chunk_opened_at_{};

  struct AttachmentIndex {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t log_time = 0;
    uint64_t create_time = 0;
    uint64_t data_size = 0;
    std::string name;
    std::string media_type;
  };
  struct MetadataIndex {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string name;
  };

  // For the summary.
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<AttachmentIndex> attachment_indexes_;
  std::vector<MetadataIndex> metadata_indexes_;
  std::map<uint16_t, uint64_t> channel_message_counts_;
  uint64_t message_count_ = 0;
  uint64_t message_start_time_ = 0;
  uint64_t message_end_time_ = 0;

  McapRecordBuffer scratch_;
};

}  // namespace tavi_lidar::detail
