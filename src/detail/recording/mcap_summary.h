#pragma once

// The end of an MCAP file: its footer, and the summary the footer points
// at (schemas, channels, statistics, chunk indexes), checked against the
// summary CRC.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recorder/mcap_types.h"
#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

struct McapFooter {
  bool present = false;  // false: the file does not end in a footer and the magic
  uint64_t offset = 0;   // of the footer record
  uint64_t summary_start = 0;
  uint64_t summary_offset_start = 0;
  uint32_t summary_crc = 0;
};

struct McapSummary {
  std::vector<McapSchema> schemas;
  std::vector<McapChannel> channels;
  bool has_statistics = false;
  uint64_t message_count = 0;
  std::map<uint16_t, uint64_t> channel_message_counts;
  // Chunk offset -> the channels with messages in it (from the chunk
  // indexes; a chunk whose index lists none is not entered here).
  std::map<uint64_t, std::vector<uint16_t>> chunk_channels;
  // Every chunk the chunk indexes name, ascending.
  std::vector<uint64_t> chunk_offsets;
  // Channel -> a compression this reader lacks that chunks holding its
  // messages use (the first such name).
  std::map<uint16_t, std::string> unsupported_compressions;
};

// The footer at the end of the file, if there is one.
McapFooter readFooter(const RecordingFile& file);

// The summary of a file whose footer has summary_start != 0. Throws
// RecordingError (DAMAGED, or UNSUPPORTED past kMaxSummarySize).
McapSummary readSummary(const RecordingFile& file, const McapFooter& footer);

// A schema or channel record's content. Schema id 0 is reserved and read as
// such (the caller ignores it).
McapSchema parseSchema(std::string_view content, const std::string& path);
McapChannel parseChannel(std::string_view content, const std::string& path);

}  // namespace tavi_lidar::detail
