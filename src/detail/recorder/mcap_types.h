#pragma once

// What the MCAP writer stores: its options and the schema, channel and
// message records handed to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tavi_lidar::detail {

namespace mcap_opcode {
inline constexpr uint8_t kHeader = 0x01;
inline constexpr uint8_t kFooter = 0x02;
inline constexpr uint8_t kSchema = 0x03;
inline constexpr uint8_t kChannel = 0x04;
inline constexpr uint8_t kMessage = 0x05;
inline constexpr uint8_t kChunk = 0x06;
inline constexpr uint8_t kMessageIndex = 0x07;
inline constexpr uint8_t kChunkIndex = 0x08;
inline constexpr uint8_t kStatistics = 0x0B;
inline constexpr uint8_t kSummaryOffset = 0x0E;
inline constexpr uint8_t kDataEnd = 0x0F;
}  // namespace mcap_opcode

// 0x89 "MCAP" '0' CR LF, at the start and at the end of every file.
inline constexpr uint8_t kMcapMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

struct McapWriterOptions {
  std::string profile;  // Header.profile; empty for protobuf data
  std::string library;  // Header.library: who wrote the file
  // A chunk is closed once its uncompressed records reach this size.
  uint64_t chunk_size = 786432;
  // A chunk is also closed once its first message was written this long ago
  // (steady clock), so that a process that dies loses at most that much of
  // a slow stream. 0: by size only.
  std::chrono::nanoseconds chunk_max_age{0};
  int zstd_level = 1;
  // Chunks smaller than this, or that zstd shrinks by less than the ratio,
  // are stored uncompressed.
  uint64_t min_compressed_chunk_size = 1024;
  double min_compression_ratio = 1.02;
};

struct McapSchema {
  uint16_t id = 0;  // assigned by the writer, from 1
  std::string name;
  std::string encoding;
  std::string data;
};

struct McapChannel {
  uint16_t id = 0;  // assigned by the writer, from 1
  uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  std::map<std::string, std::string> metadata;
};

struct McapMessage {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0;      // nanoseconds
  uint64_t publish_time = 0;  // nanoseconds
  const void* data = nullptr;
  size_t size = 0;
};

}  // namespace tavi_lidar::detail
