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
// skipped), and a scan packet that is not followed by a packet gives way to a
// marker inside it when the packet starting there proves itself (such a
// packet waits until the bytes that decide have arrived). A partial packet is
// kept until the rest arrives, except that a partial command packet, or a
// partial scan packet longer than this library could use, gives way to a
// later marker whose packet proves itself: a stray marker in garbage reads its
// length from whatever follows, and must not hold the packets behind it until
// that many bytes have come. What is kept is bounded by two of the largest
// packets a length field can declare, in a buffer allocated once, at
// construction.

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
  // The longest packets the rest of the library accepts: an answer with the
  // largest payload, and a scan packet whose points fill a whole revolution.
  static constexpr size_t kMaxUsableCommandPacket =
      kMaxResponsePayloadSize + kCommandRequestOverhead;
  static constexpr size_t kMaxUsableScanPacket = kScanAssemblyBufferSize + kScanPacketOverhead;

  // Room for a packet under judgement, the one that decides it, and a chunk.
  TcpStreamFramer() : buffer_(3 * kCapacity) {}

  // Feeds one chunk; calls on_packet(const uint8_t* data, size_t size) once
  // per whole packet, in stream order. The pointer is valid for the call
  // only. Allocates nothing.
  template <typename OnPacket>
  void push(const uint8_t* data, size_t size, OnPacket&& on_packet);

  // Forgets what is kept of the stream so far: for a new connection, whose
  // bytes must not complete a packet of the old one.
  void reset() {
    buffered_ = 0;
    checked_ = 0;
    skipping_ = false;
  }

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
  // bytes it used; what is left starts with a packet not yet whole or not
  // yet judged.
  // `checked` carries, in and out, the mark of provenStartWithin for the
  // partial packet at the start of what is kept.
  template <typename OnPacket>
  size_t drain(const uint8_t* p, size_t n, OnPacket& on_packet, size_t& checked);
  struct Verdict {
    bool wait = false;     // the bytes that decide have not arrived
    size_t resume_at = 0;  // when beyond the packet's start: a false start
  };
  // A scan packet carries no checksum. It is normally followed by the next
  // packet. When it is not, but holds a marker inside, one of two readings is
  // true: this packet is real and garbage follows it, or it was a false start
  // in garbage (a truncated packet whose length field swallowed what came
  // next) and a real packet starts at the inner marker. The inner reading
  // wins when that packet proves itself: a command packet by its CRC, a scan
  // packet by being followed by a packet.
  static Verdict judgeScanPacket(const uint8_t* p, size_t n, size_t at, size_t length);
  // Whether a partial packet of this kind and declared length gives way to a
  // later packet that proves itself, rather than being waited for. Scan data
  // often holds command markers, so a scan packet this library can use is
  // always waited for (at most kMaxUsableScanPacket bytes).
  static bool yieldsWhilePartial(const uint8_t* packet, size_t length);
  // For a partial packet at p[at]: the start of the first marker after it
  // whose packet is whole and proves itself (a command packet by its CRC, a
  // scan packet by being followed by a packet), or `at` when none does yet.
  // Markers before at + checked were turned down already; on return `checked`
  // says how far markers are turned down for good, so that a long wait looks
  // at each byte once.
  static size_t provenStartWithin(const uint8_t* p, size_t n, size_t at, size_t& checked);
  enum class Next { kPacket, kGarbage, kUnknown };
  // What starts at p[at]: a packet marker, something else, or not known yet.
  static Next nextAt(const uint8_t* p, size_t n, size_t at);
  static bool closesWithItsCrc(const uint8_t* packet, size_t length);
  void skipping();

  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  size_t checked_ = 0;  // for the partial packet at buffer_[0]
  bool skipping_ = false;
  uint64_t resynchronisations_ = 0;
};

template <typename OnPacket>
size_t TcpStreamFramer::drain(const uint8_t* p, size_t n, OnPacket& on_packet, size_t& checked) {
  const size_t checked_at_start = checked;
  checked = 0;
  size_t i = 0;
  while (i < n) {
    const Probe found = probe(p + i, n - i);
    if (found.start == Start::kNoMarker) {
      skipping();
      i += nextMarker(p + i, n - i, 1, true);
      continue;
    }
    if (found.start == Start::kNeedMore) {
      break;
    }
    if (found.length > n - i) {
      if (yieldsWhilePartial(p + i, found.length)) {
        size_t mark = i == 0 ? checked_at_start : 0;
        const size_t resume_at = provenStartWithin(p, n, i, mark);
        if (resume_at > i) {
          skipping();
          i = resume_at;
          continue;
        }
        checked = mark;
      }
      break;
    }
    const uint8_t* packet = p + i;
    const size_t length = found.length;
    if (packet[0] == kCommandMarker0 && !closesWithItsCrc(packet, length)) {
      skipping();
      i += nextMarker(p + i, n - i, 1, true);
      continue;
    }
    if (packet[0] == kScanMagic0) {
      const Verdict verdict = judgeScanPacket(p, n, i, length);
      if (verdict.wait) {
        break;
      }
      if (verdict.resume_at > i) {
        skipping();
        i = verdict.resume_at;
        continue;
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
    // the buffer.
    const size_t take = std::min(size - pos, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data + pos, take);
    buffered_ += take;
    pos += take;
    const size_t used = drain(buffer_.data(), buffered_, on_packet, checked_);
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
      checked_ = 0;
    }
  }
  // Straight from the chunk: whole packets are handed on without a copy; the
  // start of a partial one is kept.
  const size_t used = drain(data + pos, size - pos, on_packet, checked_);
  std::memcpy(buffer_.data(), data + pos + used, size - pos - used);
  buffered_ = size - pos - used;
}

}  // namespace tavi_lidar::detail
