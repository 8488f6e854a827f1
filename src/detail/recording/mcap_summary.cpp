/*
 * Reads the end of an MCAP file in two steps. The footer is found at a fixed distance from the
 * end, and a file without one is reported as such, not as an error. The summary is then bounded by
 * the footer's offsets, read in one piece, checked against its CRC and split into records.
 * Schemas, channels, counts and chunk indexes are gathered from these, and damage found on the way
 * is thrown. The chunk offsets and channel lists are in the form the data section walks use to
 * find and pass over chunks.
 */
#include "detail/recording/mcap_summary.h"

#include <tavi_lidar/recording_reader.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "detail/recording/chunk_stream.h"
#include "detail/recording/field_reader.h"
#include "detail/recording/read_failure.h"

namespace tavi_lidar::detail {

namespace {

constexpr size_t kMagicSize = sizeof(kMcapMagic);
// Footer record: opcode (1), length (8), summary start (8), summary offset
// start (8), summary CRC (4).
constexpr size_t kFooterRecordSize = 1 + 8 + 8 + 8 + 4;
// The summary CRC covers the summary up to the footer's CRC field.
constexpr size_t kFooterBeforeCrc = kFooterRecordSize - 4;

template <typename Record>
void addOnce(std::vector<Record>& list, Record record) {
  // The first record with an id wins; later ones are dropped without being compared.
  if (std::none_of(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; })) {
    list.push_back(std::move(record));
  }
}

}  // namespace

McapSchema parseSchema(std::string_view content, const std::string& path) {
  FieldReader r(content, path, "a schema record");
  McapSchema schema;
  // Each read moves the reader on, so these lines must keep the order of the fields in the record.
  schema.id = r.u16();
  schema.name = r.string();
  schema.encoding = r.string();
  schema.data = r.string();
  return schema;
}

McapChannel parseChannel(std::string_view content, const std::string& path) {
  FieldReader r(content, path, "a channel record");
  McapChannel channel;
  channel.id = r.u16();
  // Not checked against the known schemas here.
  channel.schema_id = r.u16();
  channel.topic = r.string();
  channel.message_encoding = r.string();
  channel.metadata = r.stringMap();
  return channel;
}

McapFooter readFooter(const RecordingFile& file) {
  McapFooter footer;
  // Room for the magic at both ends and the footer: 2 * 8 + 29 = 45 bytes. This also keeps the
  // subtraction below from wrapping.
  if (file.size() < 2 * kMagicSize + kFooterRecordSize) {
    return footer;
  }
  uint8_t tail[kFooterRecordSize + kMagicSize];
  const uint64_t at = file.size() - sizeof(tail);
  // In the tail, byte 0 is the opcode, 1 to 8 the length, 9 and 17 start the two offsets, 25
  // starts the CRC and 29 the closing magic. The length must be 20, that is 8 + 8 + 4.
  if (!file.readAt(at, tail, sizeof(tail)) ||
      std::memcmp(tail + kFooterRecordSize, kMcapMagic, kMagicSize) != 0 ||
      tail[0] != mcap_opcode::kFooter || littleU64(tail + 1) != 20) {
    return footer;
  }
  footer.present = true;
  footer.offset = at;
  footer.summary_start = littleU64(tail + 9);
  footer.summary_offset_start = littleU64(tail + 17);
  footer.summary_crc = littleU32(tail + 25);
  return footer;
}

McapSummary readSummary(const RecordingFile& file, const McapFooter& footer) {
  const std::string& path = file.path();
  // A summary_start of 0 (no summary) is refused here as well, so the caller has to test for it
  // first.
  if (footer.summary_start < kMagicSize || footer.summary_start > footer.offset) {
    throwDamaged(path, "the footer points outside the file");
  }
  // Where a summary offset section exists, the records to parse end at its start, though the CRC
  // covers it too.
  const uint64_t summary_end =
      footer.summary_offset_start != 0 ? footer.summary_offset_start : footer.offset;
  // Keeps the length of the record view, taken by subtraction below, from wrapping or passing the
  // bytes read.
  if (summary_end < footer.summary_start || summary_end > footer.offset) {
    throwDamaged(path, "the footer's summary offsets are out of order");
  }
  // With a summary at 1000 and the footer at 5000 this is 5025, so 4025 bytes are read: the
  // summary and the footer's first 25.
  const uint64_t crc_end = footer.offset + kFooterBeforeCrc;
  // Tested before the buffer is allocated, as the size comes from the file.
  if (crc_end - footer.summary_start > RecordingReader::kMaxSummarySize) {
    throwUnsupported(path, "a summary larger than the limit of " +
                               std::to_string(RecordingReader::kMaxSummarySize >> 20) + " MiB");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(crc_end - footer.summary_start));
  if (!file.readAt(footer.summary_start, bytes.data(), bytes.size())) {
    throwDamaged(path, "the summary runs past the end of the file");
  }
  // A stored CRC of 0 means none was written, and the check is left out.
  if (footer.summary_crc != 0 &&
      static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))) !=
          footer.summary_crc) {
    throwDamaged(path, "the summary CRC does not match");
  }

  McapSummary summary;
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<size_t>(summary_end - footer.summary_start));
  FieldReader records(all, path, "the summary");
  while (records.left() > 0) {
    const uint8_t opcode = records.u8();
    // The length read first bounds the content, so the loop reaches the next record even when a
    // case reads only part of this one or none of it.
    const std::string_view content = records.bytes(records.u64());
    switch (opcode) {
      case mcap_opcode::kSchema: {
        McapSchema schema = parseSchema(content, path);
        if (schema.id != 0) {
          addOnce(summary.schemas, std::move(schema));
        }
        break;
      }
      case mcap_opcode::kChannel:
        addOnce(summary.channels, parseChannel(content, path));
        break;
      case mcap_opcode::kStatistics: {
        FieldReader r(content, path, "the statistics record");
        summary.has_statistics = true;
        summary.message_count = r.u64();
        (void)r.u16();  // schemas
        // These values are not kept but must be read to reach the counts behind them.
        for (int i = 0; i < 4; ++i) {
          (void)r.u32();  // channels, attachments, metadata, chunks
        }
        (void)r.u64();  // message start time
        (void)r.u64();  // message end time
        // The u32 is a length in bytes, not a number of entries: 20 means two entries of 2 + 8
        // bytes. A channel listed twice keeps its last count.
        FieldReader counts(r.bytes(r.u32()), path, "the statistics record");
        while (counts.left() > 0) {
          const uint16_t channel = counts.u16();
          summary.channel_message_counts[channel] = counts.u64();
        }
        break;
      }
      case mcap_opcode::kChunkIndex: {
        FieldReader r(content, path, "a chunk index");
        (void)r.u64();  // message start time
        (void)r.u64();  // message end time
        const uint64_t chunk_offset = r.u64();
        (void)r.u64();  // chunk length
        FieldReader offsets(r.bytes(r.u32()), path, "a chunk index");
        std::vector<uint16_t> channels;
        while (offsets.left() > 0) {
          // Only the channel is kept; the offset after it is read to get to the next entry.
          channels.push_back(offsets.u16());
          (void)offsets.u64();
        }
        (void)r.u64();  // message index length
        const std::string compression = r.string();
        ChunkStream::Compression known{};
        if (!ChunkStream::compressionFromName(compression, known)) {
          for (const uint16_t channel : channels) {
            // emplace leaves an earlier name in place, so the first one found stays. This loop has
            // to run before the list is moved away below.
            summary.unsupported_compressions.emplace(channel, compression);
          }
        }
        // An empty list is not entered because LogTimeMerger, when filtering, would take it as a
        // chunk holding nothing wanted and pass it over; a chunk without an entry is opened.
        if (!channels.empty()) {
          summary.chunk_channels[chunk_offset] = std::move(channels);
        }
        summary.chunk_offsets.push_back(chunk_offset);
        break;
      }
      default:
        break;  // attachment and metadata indexes, private records
    }
  }
  // The indexes may come in any order, while the walker's chunk_offsets option needs them
  // ascending.
  std::sort(summary.chunk_offsets.begin(), summary.chunk_offsets.end());
  return summary;
}

}  // namespace tavi_lidar::detail
