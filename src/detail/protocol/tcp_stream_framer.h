#pragma once

// Cuts a TCP byte stream into the packets it carries.
//
// A stream chunk may hold part of a packet, several packets, or bytes that
// belong to no packet. Each packet is found by its marker and measured by its
// own length field: a command packet (01 FE) is its 9-byte header, the payload
// its length field (offset 3) declares and the CRC byte; a scan-data packet
// ("TQ") is its total-length field (offset 6), never less than its 40-byte
// header. What is not a marker is skipped up to the next marker, with one
// error line per run of skipped bytes. Two checks catch a false start in
// garbage: a command packet must close with its CRC (else its marker is
// skipped), and a scan packet that holds a "TQ" inside and is followed by
// bytes that start no packet gives way to that inner marker (such a packet at
// the very end of what has arrived waits for the next bytes to decide). A
// partial packet is kept until the rest arrives; what is kept between chunks
// is at most the largest packet a length field can declare and one byte, in
// a buffer allocated once, at construction.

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

  TcpStreamFramer() : buffer_(2 * kCapacity) {}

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
  // The first whole "TQ" at or after `from`; `size` when there is none.
  static size_t nextScanMarker(const uint8_t* p, size_t size, size_t from);
  // A command packet must close with its CRC; a scan packet has none.
  static bool plausible(const uint8_t* packet, size_t length);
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
    const uint8_t* packet = p + i;
    const size_t length = found.length;
    if (!plausible(packet, length)) {
      skipping();
      i += nextMarker(p + i, n - i, 1, true);
      continue;
    }
    if (packet[0] == kScanMagic0) {
      // A scan packet carries no checksum. It is normally followed by the
      // next packet; when what follows starts none while this one holds a
      // scan marker inside, it was a false start in garbage (say, a
      // truncated packet whose length field swallowed its successor): resume
      // at the inner marker. Until enough of what follows has arrived, such
      // a packet waits.
      const uint8_t* next = i + length < n ? packet + length : tail;
      const size_t next_size = i + length < n ? n - i - length : tail_size;
      const Start after = next_size > 0 ? probe(next, next_size).start : Start::kNeedMore;
      const bool followed =
          after == Start::kPacket || (after == Start::kNeedMore && next_size >= 2);
      if (!followed) {
        const size_t inner = nextScanMarker(packet, length, 1);
        if (inner < length) {
          if (after != Start::kNoMarker) {
            break;  // undecided: wait for more bytes
          }
          skipping();
          i += inner;
          continue;
        }
      }
    }
    skipping_ = false;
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
    // Behind kept bytes: append the chunk (as much as fits) and frame from
    // the buffer, judging its last packet by the rest of the chunk.
    const size_t take = std::min(size - pos, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data + pos, take);
    buffered_ += take;
    pos += take;
    const size_t used = drain(buffer_.data(), buffered_, data + pos, size - pos, on_packet);
    std::memmove(buffer_.data(), buffer_.data() + used, buffered_ - used);
    buffered_ -= used;
    if (pos == size) {
      return;
    }
    if (used == 0) {
      // Cannot happen (what is kept is shorter than one packet and a few
      // bytes); never spin on it.
      skipping();
      buffered_ = 0;
    }
  }
  // Straight from the chunk: whole packets are handed on without a copy; the
  // start of a partial one is kept.
  const size_t used = drain(data + pos, size - pos, nullptr, 0, on_packet);
  std::memcpy(buffer_.data(), data + pos + used, size - pos - used);
  buffered_ = size - pos - used;
}

}  // namespace tavi_lidar::detail
