#pragma once

#include <tavi_lidar/connection_event.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavi_lidar {

// The counters of one socket, one row each, in report order: the field, its
// kind (RECEIVED: counted by the library as datagrams arrive; KERNEL: the
// kernel's own 32-bit counter, which wraps, and is there only where
// kernel_drops_available says so; GRANTED: a size the kernel granted, not a
// count, never reset), the label of the CLI's report, the unit and a
// description. A new counter is one new row (and where it is filled in).
#define TAVI_LIDAR_CHANNEL_COUNTERS(X)                                                          \
  X(datagrams_received, RECEIVED, "datagrams received", "datagrams",                            \
    "datagrams (UDP) or stream chunks (TCP)")                                                   \
  X(bytes_received, RECEIVED, "bytes received", "bytes",                                        \
    "payload bytes of those datagrams or chunks")                                               \
  X(kernel_drops, KERNEL, "kernel drops", "datagrams",                                          \
    "UDP only, where the kernel reports them (Linux SO_MEMINFO): datagrams the kernel dropped " \
    "because the socket's receive buffer was full")                                             \
  X(receive_buffer_bytes, GRANTED, "receive buffer (bytes)", "bytes",                           \
    "the receive buffer the kernel actually granted (SO_RCVBUF), 0 when unknown")

// What one socket of a device received, and what the kernel reports about it.
struct ChannelStatistics {
  LidarChannelType channel = LidarChannelType::COMMAND;  // which socket
  bool single_port = false;  // true for the one channel of single-port mode
  // Whether the kernel reports its drops for this socket (UDP on Linux).
  bool kernel_drops_available = false;

  // The counters of TAVI_LIDAR_CHANNEL_COUNTERS, one field each.
#define TAVI_LIDAR_CHANNEL_FIELD(name, kind, label, unit, description) uint64_t name = 0;
  TAVI_LIDAR_CHANNEL_COUNTERS(TAVI_LIDAR_CHANNEL_FIELD)
#undef TAVI_LIDAR_CHANNEL_FIELD
};

// One counter of a socket, as forEachChannelCounter hands it out. The texts
// are static.
struct ChannelCounterValue {
  const char* name;         // the field name, e.g. "kernel_drops"
  uint64_t value;           // its value in the snapshot
  bool available;           // false for a kernel counter the kernel does not report
  const char* unit;         // what it counts, e.g. "datagrams"
  const char* description;  // one line for a reader
  const char* label;        // the CLI report's label, e.g. "kernel drops"
};

// Calls fn(const ChannelCounterValue&) for each counter of `channel`, in
// table order.
template <typename Fn>
void forEachChannelCounter(const ChannelStatistics& channel, Fn&& fn) {
#define TAVI_LIDAR_CHANNEL_VALUE(name, kind, label, unit, description)                          \
  fn(ChannelCounterValue{#name, channel.name,                                                   \
                         std::string_view(#kind) != "KERNEL" || channel.kernel_drops_available, \
                         unit, description, label});
  TAVI_LIDAR_CHANNEL_COUNTERS(TAVI_LIDAR_CHANNEL_VALUE)
#undef TAVI_LIDAR_CHANNEL_VALUE
}

// The device-wide counters, one row each, in report order: the field, the
// part that counts it (RECEIVE: the receive path; COMMAND: the command
// exchange; DEVICE: elsewhere in the device), the group and label of the
// CLI's report, the unit and a description. A new counter is one new row.
#define TAVI_LIDAR_DEVICE_COUNTERS(X)                                                              \
  X(scan_packets_accepted, RECEIVE, "scan packets", "accepted", "packets",                         \
    "scan packets whose block was taken into the revolution under way")                            \
  X(scan_packets_too_small, RECEIVE, "scan packets", "too small", "packets",                       \
    "scan packets shorter than the 40-byte header")                                                \
  X(scan_packets_past_received, RECEIVE, "scan packets", "payload past received bytes", "packets", \
    "scan packets whose payload length runs beyond the received bytes")                            \
  X(scan_packets_overflow, RECEIVE, "scan packets", "assembly buffer overflow", "packets",         \
    "scan packets that would overflow the assembly buffer")                                        \
  X(revolutions_published, RECEIVE, "revolutions", "published", "revolutions",                     \
    "revolutions published as frames")                                                             \
  X(revolutions_incomplete, RECEIVE, "revolutions", "published incomplete", "revolutions",         \
    "published with fewer blocks than a full revolution (completion rule off)")                    \
  X(revolutions_overflowed, RECEIVE, "revolutions", "discarded by overflow", "revolutions",        \
    "revolutions discarded by the buffer overflow rule")                                           \
  X(revolutions_missing, RECEIVE, "revolutions", "missing (frame ids)", "revolutions",             \
    "frame ids skipped between consecutive revolutions (16-bit wrap counted)")                     \
  X(revolutions_dropped_incomplete, RECEIVE, "revolutions", "dropped incomplete", "revolutions",   \
    "complete revolutions only: dropped with blocks missing")                                      \
  X(revolutions_dropped_duplicated, RECEIVE, "revolutions", "dropped duplicated", "revolutions",   \
    "complete revolutions only: dropped with a block index seen twice")                            \
  X(revolutions_dropped_out_of_order, RECEIVE, "revolutions", "dropped out of order",              \
    "revolutions", "complete revolutions only: dropped with a block index after a higher one")     \
  X(commands_sent, COMMAND, "command exchanges", "sent", "exchanges", "command requests sent")     \
  X(commands_answered, COMMAND, "command exchanges", "answered", "exchanges",                      \
    "command exchanges answered in time")                                                          \
  X(commands_timed_out, COMMAND, "command exchanges", "timed out", "exchanges",                    \
    "command exchanges that waited 3 seconds in vain")                                             \
  X(commands_failed_fast, DEVICE, "command exchanges", "failed fast (lidar away)", "exchanges",    \
    "command exchanges refused at once while the lidar is away (recovery on)")                     \
  X(packets_refused_marker, RECEIVE, "command exchanges", "refused: unknown marker", "packets",    \
    "received packets carrying neither the command nor the scan marker")                           \
  X(answers_refused_crc, RECEIVE, "command exchanges", "refused: CRC", "packets",                  \
    "responses refused for a bad CRC")                                                             \
  X(answers_refused_length, RECEIVE, "command exchanges", "refused: length", "packets",            \
    "responses refused for their length (too short for the header, payload above 128 "             \
    "bytes or past the received bytes)")                                                           \
  X(heartbeat_misses, DEVICE, "device", "heartbeat misses", "probes",                              \
    "heartbeat probes that went unanswered")                                                       \
  X(frames_dropped_from_queue, DEVICE, "device", "frames dropped from the queue", "frames",        \
    "the oldest queued frame made room for a new one")                                             \
  X(recoveries, DEVICE, "device", "recoveries", "recoveries",                                      \
    "completed reconnections (recovery on)")                                                       \
  X(stream_restarts, DEVICE, "device", "stream restarts", "restarts",                              \
    "streams re-enabled after a stream-silence interval without scan data while the lidar "        \
    "answered (recovery on)")

// The state of the model a device keeps of its lidar's clock.
enum class LidarClockState : uint32_t {
  LEARNING = 0,  // too few packets yet: acquisition times come from receive times
  LOCKED = 1,    // mapping the lidar's counter to host time
  STOPPED = 2,   // the counter does not move: acquisition times come from receive times
};

// How a device stamps its frames, and what it has learnt of the lidar's
// clock (a state, not counters: a reset of the statistics keeps it).
struct ClockStatistics {
  LidarTimeSource time_source = LidarTimeSource::LIDAR_CLOCK;  // configured
  // The source that made the last frame's acquisition time (LIDAR_CLOCK
  // falls back to RECEIVE_TIME until the model is locked).
  LidarTimeSource source_in_use = LidarTimeSource::LIDAR_CLOCK;
  LidarClockState state = LidarClockState::LEARNING;
  double rate_hz = 0.0;    // the counter's learnt ticks per second, 0 until locked
  double drift_ppm = 0.0;  // against the nearest decimal rate (1 kHz, 1 MHz, 1 GHz, ...)
  double jitter_us = 0.0;  // median delay of recent first packets above the least
  uint64_t relearns = 0;   // learning started again: counter jumped, restarted or stopped
};

// "learning", "locked" or "stopped".
TAVI_LIDAR_EXPORT const char* clockStateName(LidarClockState state);

// A snapshot of a device's counters since it was built or last reset. Each
// group of counters is read as a whole: the scan and revolution counters of
// one packet, and the counters of one command exchange, are never seen half
// updated.
struct DeviceStatistics {
  std::chrono::system_clock::time_point taken{};  // when the snapshot was taken

  std::vector<ChannelStatistics> channels;  // one per socket, ascending channel type

  ClockStatistics clock;  // the frames' time stamps

  // The counters of TAVI_LIDAR_DEVICE_COUNTERS, one field each.
#define TAVI_LIDAR_COUNTER_FIELD(name, source, group, label, unit, description) uint64_t name = 0;
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_COUNTER_FIELD)
#undef TAVI_LIDAR_COUNTER_FIELD
};

// One counter of a snapshot, as forEachCounter hands it out. The texts are
// static.
struct CounterValue {
  const char* name;         // the field name, e.g. "revolutions_missing"
  uint64_t value;           // its count in the snapshot
  const char* unit;         // what it counts, e.g. "revolutions"
  const char* description;  // one line for a reader
  const char* group;        // the CLI report's heading, e.g. "revolutions"
  const char* label;        // the CLI report's label, e.g. "missing (frame ids)"
};

// Calls fn(const CounterValue&) for each device-wide counter of `statistics`,
// in table order (the channels' counters are in `channels`).
template <typename Fn>
void forEachCounter(const DeviceStatistics& statistics, Fn&& fn) {
#define TAVI_LIDAR_COUNTER_VALUE(name, source, group, label, unit, description) \
  fn(CounterValue{#name, statistics.name, unit, description, group, label});
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_COUNTER_VALUE)
#undef TAVI_LIDAR_COUNTER_VALUE
}

}  // namespace tavi_lidar
