/*
 * Builds an MCAP file front to back, never seeking back to patch what was written. Schema,
 * channel, metadata and attachment records go straight to the file, while messages collect in
 * chunk_ until finishChunk() writes them with their indexes. Along the way the writer remembers
 * offsets, lengths and counts, which writeSummaryAndFooter() turns into the closing summary.
 * Everything up to the footer's CRC field passes through writeBytes(), which keeps crc_ in step
 * with the file. scratch_ is shared by the record-building methods, so its content must be written
 * before another of them runs.
 */
#include "detail/recorder/mcap_writer.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace tavi_lidar::detail {

namespace {

// Continues from `crc`, so feeding a buffer in pieces gives the same result as feeding it whole; 0
// starts a new sum. A size of 0 returns `crc` unchanged without touching `data`.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
  const auto* bytes = static_cast<const Bytef*>(data);
  // zlib takes the length as uInt; feed large buffers in pieces.
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<size_t>(size, 1U << 30));
    crc = static_cast<uint32_t>(::crc32(crc, bytes, piece));
    bytes += piece;
    size -= piece;
  }
  return crc;
}

// Content of a Message record before its data: channel id (2), sequence (4),
// log time (8), publish time (8).
constexpr size_t kMessageFieldsSize = 2 + 4 + 8 + 8;
// Footer content: summary start (8), summary offset start (8), summary CRC (4).
constexpr size_t kFooterContentSize = 8 + 8 + 4;

}  // namespace

// options_ is declared before compressor_ and so is initialised first; the level has to be read
// from the member because the parameter has been moved from.
McapWriter::McapWriter(McapWriterOptions options)
    : options_(std::move(options)), compressor_(options_.zstd_level) {}

// The result is lost here, so a caller that must know whether the summary was stored calls close()
// itself.
McapWriter::~McapWriter() {
  (void)close();
}

WriteStatus McapWriter::open(const std::string& path) {
  if (auto status = file_.open(path); !status.ok()) {
    return status;
  }
  // Reset before the magic is written, because the magic and the header count towards the data
  // section's CRC.
  crc_ = 0;
  McapRecordBuffer header;
  header.raw(kMcapMagic, sizeof(kMcapMagic));
  const size_t start = header.beginRecord(mcap_opcode::kHeader);
  header.string(options_.profile);
  header.string(options_.library);
  header.endRecord(start);
  return writeRecord(header);
}

namespace {
constexpr uint8_t kAttachmentOpcode = 0x09;
constexpr uint8_t kAttachmentIndexOpcode = 0x0A;
constexpr uint8_t kMetadataOpcode = 0x0C;
constexpr uint8_t kMetadataIndexOpcode = 0x0D;
}  // namespace

WriteStatus McapWriter::addMetadata(const std::string& name,
                                    const std::map<std::string, std::string>& entries) {
  scratch_.clear();
  const size_t start = scratch_.beginRecord(kMetadataOpcode);
  scratch_.string(name);
  scratch_.stringMap(entries);
  scratch_.endRecord(start);
  // Taken before the write, since position() moves past the record afterwards. The index entry is
  // added only once the write succeeded, and scratch_.size() then still gives the full record
  // length, prefix included.
  const uint64_t offset = file_.position();
  if (auto status = writeRecord(scratch_); !status.ok()) {
    return status;
  }
  metadata_indexes_.push_back({offset, scratch_.size(), name});
  return {};
}

WriteStatus McapWriter::addAttachment(const std::string& name, const std::string& media_type,
                                      uint64_t log_time, uint64_t create_time, const void* data,
                                      size_t size) {
  scratch_.clear();
  const size_t start = scratch_.beginRecord(kAttachmentOpcode);
  // Marks the end of the opcode and length prefix, which the attachment's CRC leaves out. The
  // length is still zero at this point and is filled in by endRecord().
  const size_t fields = scratch_.size();
  scratch_.u64(log_time);
  scratch_.u64(create_time);
  scratch_.string(name);
  scratch_.string(media_type);
  scratch_.u64(size);
  scratch_.raw(data, size);
  // The CRC covers every field before it.
  scratch_.u32(crc32Update(0, scratch_.data() + fields, scratch_.size() - fields));
  scratch_.endRecord(start);
  const uint64_t offset = file_.position();
  if (auto status = writeRecord(scratch_); !status.ok()) {
    return status;
  }
  attachment_indexes_.push_back(
      {offset, scratch_.size(), log_time, create_time, size, name, media_type});
  return {};
}

// Bytes that bypass this method are missing from the CRC; only the footer's CRC field and the
// closing magic do so.
WriteStatus McapWriter::writeBytes(const void* data, size_t size) {
  crc_ = crc32Update(crc_, data, size);
  return file_.write(data, size);
}

// Used for the data section and again for the summary, so both copies of a schema are encoded
// alike.
void McapWriter::encodeSchema(McapRecordBuffer& out, const McapSchema& schema) const {
  const size_t start = out.beginRecord(mcap_opcode::kSchema);
  out.u16(schema.id);
  out.string(schema.name);
  out.string(schema.encoding);
  out.string(schema.data);  // u32-prefixed bytes
  out.endRecord(start);
}

void McapWriter::encodeChannel(McapRecordBuffer& out, const McapChannel& channel) const {
  const size_t start = out.beginRecord(mcap_opcode::kChannel);
  out.u16(channel.id);
  out.u16(channel.schema_id);
  out.string(channel.topic);
  out.string(channel.message_encoding);
  out.stringMap(channel.metadata);
  out.endRecord(start);
}

WriteStatus McapWriter::addSchema(McapSchema& schema) {
  if (!isOpen()) {
    return WriteStatus::failure("file is not open");
  }
  // An id is the position in schemas_ plus 1, which leaves 0 free to mean no id. The caller's
  // struct receives it too, for use in McapChannel::schema_id.
  schema.id = static_cast<uint16_t>(schemas_.size() + 1);
  schemas_.push_back(schema);
  scratch_.clear();
  encodeSchema(scratch_, schema);
  return writeRecord(scratch_);
}

// The record goes to the file at once while messages wait in chunk_, so a channel precedes every
// chunk that refers to it.
WriteStatus McapWriter::addChannel(McapChannel& channel) {
  if (!isOpen()) {
    return WriteStatus::failure("file is not open");
  }
  channel.id = static_cast<uint16_t>(channels_.size() + 1);
  channels_.push_back(channel);
  scratch_.clear();
  encodeChannel(scratch_, channel);
  return writeRecord(scratch_);
}

WriteStatus McapWriter::write(const McapMessage& message) {
  if (!isOpen()) {
    return WriteStatus::failure("file is not open");
  }
  // Channel ids run from 1 to channels_.size(), so this range check is enough to recognise an
  // added channel.
  if (message.channel_id == 0 || message.channel_id > channels_.size()) {
    return WriteStatus::failure("unknown channel id " + std::to_string(message.channel_id));
  }
  if (!file_.status().ok()) {
    return file_.status();  // the file already has a gap
  }
  const uint64_t record_size = McapRecordBuffer::kRecordPrefixSize + kMessageFieldsSize +
                               static_cast<uint64_t>(message.size);
  // Counts the new record before it is added: with a chunk size of 786432 and 786000 bytes held, a
  // 500-byte message takes 9 + 22 + 500 = 531 bytes, so the held chunk is written first and the
  // message starts the next one.
  const bool full = chunk_.size() + record_size >= options_.chunk_size;
  const bool old = options_.chunk_max_age.count() > 0 && chunkDeadlinePassed(Clock::now());
  if (!chunk_.empty() && (full || old)) {
    if (auto status = finishChunk(); !status.ok()) {
      return status;
    }
  }

  // Also reached right after finishChunk() above, which empties chunk_. The times are seeded from
  // this message so that the min and max below have a real starting point.
  if (chunk_.empty()) {
    if (options_.chunk_max_age.count() > 0) {
      chunk_opened_at_ = Clock::now();
    }
    chunk_start_time_ = message.log_time;
    chunk_end_time_ = message.log_time;
    chunk_.reserve(std::max<uint64_t>(options_.chunk_size, record_size));
  }
  // The offset must be read before beginRecord() grows the chunk. It counts within the
  // uncompressed records: after a first message of 100 bytes, which takes 131, the second is at
  // 131.
  chunk_message_index_[message.channel_id].emplace_back(message.log_time, chunk_.size());
  const size_t start = chunk_.beginRecord(mcap_opcode::kMessage);
  chunk_.u16(message.channel_id);
  chunk_.u32(message.sequence);
  chunk_.u64(message.log_time);
  chunk_.u64(message.publish_time);
  chunk_.raw(message.data, message.size);
  chunk_.endRecord(start);

  chunk_start_time_ = std::min(chunk_start_time_, message.log_time);
  chunk_end_time_ = std::max(chunk_end_time_, message.log_time);
  // Log times may arrive out of order, hence min and max. The first message is a special case
  // because the initial 0 would otherwise win each min; message_count_ is therefore raised only
  // afterwards.
  message_start_time_ =
      message_count_ == 0 ? message.log_time : std::min(message_start_time_, message.log_time);
  message_end_time_ =
      message_count_ == 0 ? message.log_time : std::max(message_end_time_, message.log_time);
  ++message_count_;
  ++channel_message_counts_[message.channel_id];

  // True only for a record that fills a chunk by itself: in a chunk that already held messages,
  // the check above has made sure the sum stays below the limit.
  if (chunk_.size() >= options_.chunk_size) {
    return finishChunk();
  }
  return {};
}

WriteStatus McapWriter::flush() {
  if (!isOpen()) {
    return WriteStatus::failure("file is not open");
  }
  return file_.flush();
}

WriteStatus McapWriter::closeChunk() {
  if (!isOpen()) {
    return WriteStatus::failure("file is not open");
  }
  return finishChunk();
}

// Counted from the chunk's first message, so a steady stream of later ones does not push the
// deadline back.
std::optional<McapWriter::Clock::time_point> McapWriter::chunkDeadline() const {
  if (chunk_.empty() || options_.chunk_max_age.count() <= 0) {
    return std::nullopt;
  }
  return chunk_opened_at_ + std::chrono::duration_cast<Clock::duration>(options_.chunk_max_age);
}

bool McapWriter::chunkDeadlinePassed(Clock::time_point now) const {
  const auto deadline = chunkDeadline();
  return deadline && now >= *deadline;
}

// Without a deadline this is a no-op that returns ok, so it can be polled regularly.
WriteStatus McapWriter::closeChunkIfDue(Clock::time_point now) {
  return chunkDeadlinePassed(now) ? closeChunk() : WriteStatus();
}

WriteStatus McapWriter::finishChunk() {
  if (chunk_.empty()) {
    return {};
  }
  ChunkIndex index;
  index.message_start_time = chunk_start_time_;
  index.message_end_time = chunk_end_time_;
  index.uncompressed_size = chunk_.size();
  // Taken over the uncompressed records, whichever form is stored.
  const uint32_t records_crc = crc32Update(0, chunk_.data(), chunk_.size());

  const uint8_t* records = chunk_.data();
  uint64_t records_size = chunk_.size();
  if (chunk_.size() >= options_.min_compressed_chunk_size) {
    auto status = compressor_.compress(chunk_.data(), chunk_.size());
    if (!status.ok()) {
      // Nothing has been written yet, so the chunk stays in memory as it was.
      return status;
    }
    const auto& compressed = compressor_.output();
    const double ratio = static_cast<double>(chunk_.size()) /
                         static_cast<double>(std::max<size_t>(compressed.size(), 1));
    // For example, 100000 bytes shrunk to 99000 give 1.0101, below the default 1.02: the records
    // stay as they are and the compression name stays empty. Otherwise `records` points into the
    // compressor's output, which must not be reused before the write below.
    if (ratio >= options_.min_compression_ratio) {
      index.compression = "zstd";
      records = compressed.data();
      records_size = compressed.size();
    }
  }
  index.compressed_size = records_size;
  index.chunk_start_offset = file_.position();

  // Chunk: start and end time (8 + 8), uncompressed size (8), uncompressed
  // CRC (4), compression (string), records (u64-prefixed bytes).
  scratch_.clear();
  // The prefix is written by hand instead of with beginRecord(), because the records follow in a
  // separate write and never enter scratch_. With "zstd" as the name the content is 44 bytes plus
  // the records, without a name 40.
  scratch_.u8(mcap_opcode::kChunk);
  const uint64_t content = 8 + 8 + 8 + 4 + 4 + index.compression.size() + 8 + records_size;
  scratch_.u64(content);
  scratch_.u64(index.message_start_time);
  scratch_.u64(index.message_end_time);
  scratch_.u64(index.uncompressed_size);
  scratch_.u32(records_crc);
  scratch_.string(index.compression);
  scratch_.u64(records_size);
  index.chunk_length = McapRecordBuffer::kRecordPrefixSize + content;

  WriteStatus status = writeRecord(scratch_);
  if (status.ok()) {
    status = writeBytes(records, records_size);
  }
  if (status.ok()) {
    status = writeMessageIndexes(index);
  }
  // Only now, because `records` may point into chunk_ and the message indexes are built from the
  // map. The chunk is dropped after a failed write too, and then gets no entry in the summary.
  chunk_.clear();
  chunk_message_index_.clear();
  if (!status.ok()) {
    return status;
  }
  chunk_indexes_.push_back(std::move(index));
  return file_.flush();
}

// Writes one record per channel with messages in this chunk, in ascending id order, and notes each
// one's absolute file offset in `index`. Three messages give an array of 48 bytes and a record of
// 9 + 2 + 4 + 48 = 63, so the next channel's record starts 63 bytes later.
WriteStatus McapWriter::writeMessageIndexes(ChunkIndex& index) {
  const uint64_t first = file_.position();
  scratch_.clear();
  for (const auto& [channel_id, entries] : chunk_message_index_) {
    index.message_index_offsets[channel_id] = first + scratch_.size();
    const size_t start = scratch_.beginRecord(mcap_opcode::kMessageIndex);
    scratch_.u16(channel_id);
    scratch_.u32(static_cast<uint32_t>(entries.size() * 16));
    for (const auto& [log_time, offset] : entries) {
      scratch_.u64(log_time);
      scratch_.u64(offset);
    }
    scratch_.endRecord(start);
  }
  index.message_index_length = scratch_.size();
  return writeRecord(scratch_);
}

WriteStatus McapWriter::close() {
  if (!isOpen()) {
    return {};
  }
  // The last chunk goes first, since the data section's CRC and the chunk indexes must include it.
  // The file is closed even if this or the summary fails, and the earlier error is the one
  // returned.
  WriteStatus status = finishChunk();
  if (status.ok()) {
    status = writeSummaryAndFooter();
  }
  WriteStatus closed = file_.close();
  return status.ok() ? closed : status;
}

WriteStatus McapWriter::writeSummaryAndFooter() {
  // The data section's CRC covers every byte before the DataEnd record.
  scratch_.clear();
  size_t start = scratch_.beginRecord(mcap_opcode::kDataEnd);
  // The value is read before writeRecord() adds this record to the sum, which keeps DataEnd out of
  // its own CRC.
  scratch_.u32(crc_);
  scratch_.endRecord(start);
  if (auto status = writeRecord(scratch_); !status.ok()) {
    return status;
  }

  crc_ = 0;  // from here the CRC covers the summary
  const uint64_t summary_start = file_.position();
  struct Group {
    uint8_t opcode;
    uint64_t start;
    uint64_t length;
  };
  std::vector<Group> groups;
  McapRecordBuffer summary;
  // Runs `encode` and notes where its records will lie in the file; a group that wrote nothing
  // gets no summary offset. With summary_start 1000 and 200 bytes of schemas, the channel group
  // starts at 1200.
  auto group = [&](uint8_t opcode, auto&& encode) {
    const size_t before = summary.size();
    encode();
    if (summary.size() > before) {
      groups.push_back({opcode, summary_start + before, summary.size() - before});
    }
  };
  group(mcap_opcode::kSchema, [&] {
    for (const auto& schema : schemas_) {
      encodeSchema(summary, schema);
    }
  });
  group(mcap_opcode::kChannel, [&] {
    for (const auto& channel : channels_) {
      encodeChannel(summary, channel);
    }
  });
  group(mcap_opcode::kStatistics, [&] {
    const size_t s = summary.beginRecord(mcap_opcode::kStatistics);
    summary.u64(message_count_);
    summary.u16(static_cast<uint16_t>(schemas_.size()));
    summary.u32(static_cast<uint32_t>(channels_.size()));
    summary.u32(static_cast<uint32_t>(attachment_indexes_.size()));
    summary.u32(static_cast<uint32_t>(metadata_indexes_.size()));
    summary.u32(static_cast<uint32_t>(chunk_indexes_.size()));
    summary.u64(message_start_time_);
    summary.u64(message_end_time_);
    // Map lengths are in bytes, not entries: three channels with messages give 30.
    summary.u32(static_cast<uint32_t>(channel_message_counts_.size() * (2 + 8)));
    for (const auto& [channel_id, count] : channel_message_counts_) {
      summary.u16(channel_id);
      summary.u64(count);
    }
    summary.endRecord(s);
  });
  group(mcap_opcode::kChunkIndex, [&] {
    for (const auto& index : chunk_indexes_) {
      const size_t s = summary.beginRecord(mcap_opcode::kChunkIndex);
      summary.u64(index.message_start_time);
      summary.u64(index.message_end_time);
      summary.u64(index.chunk_start_offset);
      summary.u64(index.chunk_length);
      summary.u32(static_cast<uint32_t>(index.message_index_offsets.size() * (2 + 8)));
      for (const auto& [channel_id, offset] : index.message_index_offsets) {
        summary.u16(channel_id);
        summary.u64(offset);
      }
      summary.u64(index.message_index_length);
      summary.string(index.compression);
      summary.u64(index.compressed_size);
      summary.u64(index.uncompressed_size);
      summary.endRecord(s);
    }
  });
  group(kAttachmentIndexOpcode, [&] {
    for (const auto& index : attachment_indexes_) {
      const size_t s = summary.beginRecord(kAttachmentIndexOpcode);
      summary.u64(index.offset);
      summary.u64(index.length);
      summary.u64(index.log_time);
      summary.u64(index.create_time);
      summary.u64(index.data_size);
      summary.string(index.name);
      summary.string(index.media_type);
      summary.endRecord(s);
    }
  });
  group(kMetadataIndexOpcode, [&] {
    for (const auto& index : metadata_indexes_) {
      const size_t s = summary.beginRecord(kMetadataIndexOpcode);
      summary.u64(index.offset);
      summary.u64(index.length);
      summary.string(index.name);
      summary.endRecord(s);
    }
  });

  // Must be taken after the last group and before the first offset record, as it marks the border
  // between them.
  const uint64_t summary_offset_start = summary_start + summary.size();
  for (const auto& g : groups) {
    start = summary.beginRecord(mcap_opcode::kSummaryOffset);
    summary.u8(g.opcode);
    summary.u64(g.start);
    summary.u64(g.length);
    summary.endRecord(start);
  }

  // The footer's first 25 bytes are covered by the summary CRC; its CRC
  // field is not.
  summary.u8(mcap_opcode::kFooter);
  // The length counts the 4 CRC bytes although they are not in this buffer: they can be known only
  // once writeRecord() has summed everything before them, so they follow in `tail`.
  summary.u64(kFooterContentSize);
  summary.u64(summary_start);
  summary.u64(summary_offset_start);
  if (auto status = writeRecord(summary); !status.ok()) {
    return status;
  }
  McapRecordBuffer tail;
  tail.u32(crc_);
  tail.raw(kMcapMagic, sizeof(kMcapMagic));
  return file_.write(tail.data(), tail.size());
}

}  // namespace tavi_lidar::detail
