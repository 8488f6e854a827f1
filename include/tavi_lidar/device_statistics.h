#pragma once

#include <tavi_lidar/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar {

// What one socket of a device received, and what the kernel reports about it.
struct ChannelStatistics {
  LidarChannelType channel = LidarChannelType::COMMAND;  // which socket
  bool single_port = false;         // true for the one channel of single-port mode
  uint64_t datagrams_received = 0;  // datagrams (UDP) or stream chunks (TCP)
  uint64_t bytes_received = 0;      // payload bytes of those datagrams or chunks
  // UDP only, where the kernel reports them (Linux SO_MEMINFO): datagrams the
  // kernel dropped because the socket's receive buffer was full.
  bool kernel_drops_available = false;
  uint64_t kernel_drops = 0;
  // The receive buffer the kernel actually granted (SO_RCVBUF), 0 when unknown.
  uint64_t receive_buffer_bytes = 0;
};

// A snapshot of a device's counters since it was built or last reset. Each
// group of counters is read as a whole: the scan and revolution counters of
// one packet, and the counters of one command exchange, are never seen half
// updated.
struct DeviceStatistics {
  std::chrono::system_clock::time_point taken{};  // when the snapshot was taken

  std::vector<ChannelStatistics> channels;  // one per socket, ascending channel type

  // Scan packets of a streaming single-line device.
  uint64_t scan_packets_accepted = 0;
  uint64_t scan_packets_too_small = 0;      // shorter than the 40-byte header
  uint64_t scan_packets_past_received = 0;  // payload length beyond the received bytes
  uint64_t scan_packets_overflow = 0;       // would overflow the assembly buffer

  // Revolutions.
  uint64_t revolutions_published = 0;
  // Published with fewer blocks than a full revolution (completion rule off).
  uint64_t revolutions_incomplete = 0;
  uint64_t revolutions_overflowed = 0;  // discarded by the buffer overflow rule
  // Frame ids skipped between consecutive revolutions (16-bit wrap counted).
  uint64_t revolutions_missing = 0;
  // With complete revolutions only: revolutions dropped, by cause.
  uint64_t revolutions_dropped_incomplete = 0;
  uint64_t revolutions_dropped_duplicated = 0;
  uint64_t revolutions_dropped_out_of_order = 0;

  // Command exchanges.
  uint64_t commands_sent = 0;
  uint64_t commands_answered = 0;
  uint64_t commands_timed_out = 0;
  uint64_t commands_failed_fast = 0;  // refused at once while the lidar is away (recovery on)
  // Received packets refused: carrying neither the command nor the scan
  // marker, a response with a bad CRC, a response whose length is wrong (too
  // short for its header, payload above 128 bytes or past the received bytes).
  uint64_t packets_refused_marker = 0;
  uint64_t answers_refused_crc = 0;
  uint64_t answers_refused_length = 0;

  uint64_t heartbeat_misses = 0;           // heartbeats without an answer
  uint64_t frames_dropped_from_queue = 0;  // the oldest queued frame made room for a new one

  uint64_t recoveries = 0;  // completed reconnections (recovery on)
  // Streams re-enabled after a stream-silence interval without scan data
  // while the lidar answered (recovery on).
  uint64_t stream_restarts = 0;
};

// Connection state as the heartbeat sees it.
enum class ConnectionState { REACHABLE, UNREACHABLE };

// A change of ConnectionState, as the heartbeat reports it.
struct ConnectionEvent {
  ConnectionState state = ConnectionState::REACHABLE;  // the state entered
  std::chrono::system_clock::time_point time{};        // when, on the host clock
  std::string reason;                                  // why, in one phrase
};

}  // namespace tavi_lidar
