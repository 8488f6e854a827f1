#pragma once

// Cuts a TCP byte stream into the packets it carries.
//
// A stream chunk may hold part of a packet, several packets, or bytes that
// belong to no packet. What the framer hands on depends on the bytes of the
// stream alone, never on where the chunks were cut: every decision about the
// bytes at the head looks at most kWindow bytes ahead, and is taken only once
// the bytes it looks at have arrived. So a stream made of valid packets comes
// out exactly as it went in, whatever their payloads hold (a scan packet that
// holds a possible packet start goes on once the first bytes behind it have
// come).
//
// At the head:
// - A command packet (01 FE) is its 9-byte header, the payload its length
//   field (offset 3) declares and the CRC byte. A length this library can use
//   (kMaxUsableCommandPacket) is waited for until the packet is whole, and
//   the packet is handed on when it closes with its CRC. A longer claim is
//   refused from the header alone: a stray marker in garbage must not hold
//   the packets behind it for up to 65,545 bytes.
// - A scan-data packet ("TQ") is its total-length field (offset 6), never
//   less than its 40-byte header; a usable length (kMaxUsableScanPacket) is
//   waited for, a longer one refused. A scan packet carries no checksum, so a
//   false start in garbage reads its length from whatever follows and may
//   swallow real packets. When a whole scan packet holds something that could
//   be a packet start (a "TQ", or a command header with a usable length), the
//   first bytes behind it decide: a packet marker there confirms it; garbage
//   there lets the first inner start whose packet proves itself win (a
//   command packet by its CRC, a scan packet by a marker right behind it),
//   and the bytes before that are skipped. Otherwise the packet is handed on
//   at once.
// - Anything else is skipped up to the next marker; a refused or failed
//   packet start is skipped past its marker. One error line per run of
//   skipped bytes.
// What is kept between chunks is shorter than kWindow, in a buffer allocated
// once, at construction.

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
  // The longest packets the rest of the library accepts: an answer with the
  // largest payload, and a scan packet whose points fill a whole revolution.
  static constexpr size_t kMaxUsableCommandPacket =
      kMaxResponsePayloadSize + kCommandRequestOverhead;
  static constexpr size_t kMaxUsableScanPacket = kScanAssemblyBufferSize + kScanPacketOverhead;
  // The furthest a decision looks from the head: a scan packet of the
  // longest usable length, a scan packet of the same length starting at its
  // last byte, and the two marker bytes behind that.
  static constexpr size_t kWindow = 2 * kMaxUsableScanPacket + 1;
  static_assert(kMaxUsableScanPacket + kMaxUsableCommandPacket <= kWindow);

  // Room for the bytes kept and a chunk's worth behind them.
  TcpStreamFramer() : buffer_(2 * kWindow) {}

  // Feeds one chunk; calls on_packet(const uint8_t* data, size_t size) once
  // per whole packet, in stream order. The pointer is valid for the call
  // only. Allocates nothing.
  template <typename OnPacket>
  void push(const uint8_t* data, size_t size, OnPacket&& on_packet);

  // Drops every byte kept, for a stream that starts anew (a new connection).
  void reset();

  // Bytes kept for the next chunk: the head not yet decided.
  size_t buffered() const { return buffered_; }
  // Runs of bytes skipped because they started no packet.
  uint64_t resynchronisations() const { return resynchronisations_; }

 private:
  struct Decision {
    enum class Kind { kPacket, kSkip, kNeedMore };
    Kind kind;
    // kPacket: the packet's length; kSkip: how many bytes to skip; kNeedMore:
    // how many bytes from the head the decision needs.
    size_t size;
  };
  static Decision packet(size_t length) { return {Decision::Kind::kPacket, length}; }
  static Decision skip(size_t count) { return {Decision::Kind::kSkip, count}; }
  static Decision needMore(size_t count) { return {Decision::Kind::kNeedMore, count}; }

  // The decision about the packet starting at p[0], from p[0, n). Reads
  // bytes in an order fixed by the bytes read before, and asks for more the
  // first time it would read past n: so with more bytes it decides the same.
  Decision decide(const uint8_t* p, size_t n);
  Decision judgeScanPacket(const uint8_t* p, size_t n, size_t length);
  // Frames from p[0, n) and returns how many bytes it used; what is left is
  // the head not yet decided.
  template <typename OnPacket>
  size_t drain(const uint8_t* p, size_t n, OnPacket& on_packet);
  void headDecided();
  void skipping();

  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  // About the head (at buffer_[0] between chunks), so that a long wait looks
  // at each byte once: how many bytes its decision needs, and how far the
  // search of a whole scan packet for inner packet starts has come (offsets
  // from the head; what was looked at before gives the same answer again).
  size_t needed_ = 0;
  size_t suspect_from_ = 1;     // where the search for a suspect inner start goes on
  bool suspect_known_ = false;  // whether it has finished
  bool suspect_ = false;        // and found one
  size_t candidate_from_ = 1;   // where the search for an inner packet that proves itself goes on
  bool skipping_ = false;
  uint64_t resynchronisations_ = 0;
};

template <typename OnPacket>
size_t TcpStreamFramer::drain(const uint8_t* p, size_t n, OnPacket& on_packet) {
  size_t i = 0;
  while (i < n && n - i >= needed_) {
    const Decision decision = decide(p + i, n - i);
    if (decision.kind == Decision::Kind::kNeedMore) {
      needed_ = decision.size;
      break;
    }
    headDecided();
    const uint8_t* at = p + i;
    i += decision.size;
    if (decision.kind == Decision::Kind::kSkip) {
      skipping();
    } else {
      skipping_ = false;
      on_packet(at, decision.size);
    }
  }
  return i;
}

template <typename OnPacket>
void TcpStreamFramer::push(const uint8_t* data, size_t size, OnPacket&& on_packet) {
  if (data == nullptr) {
    return;
  }
  size_t pos = 0;
  while (buffered_ > 0 && pos < size) {
    // Behind kept bytes: append the chunk (as much as fits) and frame from
    // the buffer once the head's decision has the bytes it needs.
    const size_t take = std::min(size - pos, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data + pos, take);
    buffered_ += take;
    pos += take;
    if (buffered_ < needed_) {
      if (pos < size) {
        // The buffer is full below what the head needs: cannot happen (no
        // decision needs more than kWindow bytes); never spin on it.
        skipping();
        buffered_ = 0;
        headDecided();
      }
      continue;
    }
    const size_t used = drain(buffer_.data(), buffered_, on_packet);
    std::memmove(buffer_.data(), buffer_.data() + used, buffered_ - used);
    buffered_ -= used;
  }
  if (pos == size) {
    return;
  }
  // Straight from the chunk: whole packets are handed on without a copy; the
  // undecided head (shorter than kWindow) is kept.
  const size_t used = drain(data + pos, size - pos, on_packet);
  std::memcpy(buffer_.data(), data + pos + used, size - pos - used);
  buffered_ = size - pos - used;
}

}  // namespace tavi_lidar::detail
