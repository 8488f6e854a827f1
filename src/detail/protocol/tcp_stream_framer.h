#pragma once

// Cuts a TCP byte stream into the packets it carries.
//
// A stream chunk may hold part of a packet, several packets, or bytes that
// belong to no packet. Each packet is found by its marker and measured by its
// own length field: a command packet (01 FE) is its 9-byte header, the payload
// its length field (offset 3) declares and the CRC byte; a scan-data packet
// ("TQ") is its total-length field (offset 6), never less than its 40-byte
// header. What is not a marker is skipped up to the next marker, with one
// error line per run of skipped bytes. A partial packet is kept until the rest
// arrives; what is kept never exceeds the largest packet a length field can
// declare, and that buffer is allocated once, at construction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "detail/protocol/command_packet.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

class TcpStreamFramer {
 public:
  static constexpr size_t kCapacity = std::max(kMaxCommandPacketSize, kMaxScanPacketSize);

  TcpStreamFramer() : buffer_(kCapacity) {}

  // Feeds one chunk; calls on_packet(const uint8_t* data, size_t size) once
  // per whole packet, in stream order. The pointer is valid for the call
  // only. Allocates nothing.
  template <typename OnPacket>
  void push(const uint8_t* data, size_t size, OnPacket&& on_packet);

  // Bytes of a partial packet kept for the next chunk.
  size_t buffered() const { return buffered_; }
  // Runs of bytes skipped because they started no packet.
  uint64_t resynchronisations() const { return resynchronisations_; }

 private:
  enum class Start { kPacket, kNeedMore, kNoMarker };
  struct Probe {
    Start start;
    size_t length;  // for kPacket: the whole packet's length
  };

  // Enough bytes to read either packet's length field.
  static constexpr size_t kProbeSize = scan_offset::kTotalLength + 2;
  static_assert(kProbeSize < kCommandRequestOverhead && kProbeSize < kScanHeaderSize);

  static Probe probe(const uint8_t* p, size_t available);
  // The first position at or after `from` where a whole marker starts, or,
  // with `partial_at_end`, the first byte of one at the very end; `size`
  // when there is none.
  static size_t nextMarker(const uint8_t* p, size_t size, size_t from, bool partial_at_end);
  // Frames the whole packets at the start of p[0, n) and returns how many
  // bytes it used; what is left is the start of a partial packet. `tail` is
  // what follows p in the stream as far as it has arrived.
  template <typename OnPacket>
  size_t drain(const uint8_t* p, size_t n, const uint8_t* tail, size_t tail_size,
               OnPacket& on_packet);
  void skipping();

  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  bool skipping_ = false;
  uint64_t resynchronisations_ = 0;
};

template <typename OnPacket>
size_t TcpStreamFramer::drain(const uint8_t* p, size_t n, const uint8_t* tail, size_t tail_size,
                              OnPacket& on_packet) {
  size_t i = 0;
  while (i < n) {
    const Probe found = probe(p + i, n - i);
    if (found.start == Start::kNoMarker) {
      skipping();
      i += nextMarker(p + i, n - i, 1, true);
      continue;
    }
    if (found.start == Start::kNeedMore || found.length > n - i) {
      break;
    }
    const size_t length = found.length;
    // A packet is normally followed by the next one. When what follows has
    // arrived and starts no packet, while this one holds a marker inside,
    // this "packet" was a false start in garbage (say, a truncated packet
    // whose length field swallowed its successor): resume at the inner
    // marker instead.
    const uint8_t* next = i + length < n ? p + i + length : tail;
    const size_t next_size = i + length < n ? n - i - length : tail_size;
    if (next_size > 0 && probe(next, next_size).start == Start::kNoMarker) {
      const size_t inner = nextMarker(p + i, length, 1, false);
      if (inner < length) {
        skipping();
        i += inner;
        continue;
      }
    }
    skipping_ = false;
    const uint8_t* packet = p + i;
    i += length;
    on_packet(packet, length);
  }
  return i;
}

template <typename OnPacket>
void TcpStreamFramer::push(const uint8_t* data, size_t size, OnPacket&& on_packet) {
  if (data == nullptr) {
    return;
  }
  size_t pos = 0;
  while (buffered_ > 0) {
    // Complete the kept packet: first up to its length field, then up to its
    // length; then frame it with what follows it in this chunk.
    const Probe kept = probe(buffer_.data(), buffered_);
    if (kept.start != Start::kNoMarker) {
      const size_t target = kept.start == Start::kPacket ? kept.length : kProbeSize;
      const size_t take = std::min(target - buffered_, size - pos);
      std::memcpy(buffer_.data() + buffered_, data + pos, take);
      buffered_ += take;
      pos += take;
      if (buffered_ < target) {
        return;  // the chunk is used up
      }
      if (kept.start == Start::kNeedMore) {
        continue;  // the length field is known now
      }
    }
    const size_t used = drain(buffer_.data(), buffered_, data + pos, size - pos, on_packet);
    std::memmove(buffer_.data(), buffer_.data() + used, buffered_ - used);
    buffered_ -= used;
  }
  // Straight from the chunk: whole packets are handed on without a copy; a
  // partial one is kept (it is shorter than the capacity, as a whole one fits).
  const size_t used = drain(data + pos, size - pos, nullptr, 0, on_packet);
  std::memcpy(buffer_.data(), data + pos + used, size - pos - used);
  buffered_ = size - pos - used;
}

}  // namespace tavi_lidar::detail
