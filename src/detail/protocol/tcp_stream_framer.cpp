#include "detail/protocol/tcp_stream_framer.h"

#include <tavi_lidar/command_interface.h>

#include "detail/byte_order.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

bool startsMarker(uint8_t byte) {
  return byte == kCommandMarker0 || byte == kScanMagic0;
}

// Whether the second byte completes the marker that the first one starts.
bool completesMarker(uint8_t first, uint8_t second) {
  return second == (first == kCommandMarker0 ? kCommandMarker1 : kScanMagic1);
}

// Whether a packet marker starts at p[at]: 0 when that is decided (in
// `marker`), else how many bytes it takes to decide.
size_t markerNeeds(const uint8_t* p, size_t n, size_t at, bool& marker) {
  if (n <= at) {
    return at + 1;
  }
  if (!startsMarker(p[at])) {
    marker = false;
    return 0;
  }
  if (n <= at + 1) {
    return at + 2;
  }
  marker = completesMarker(p[at], p[at + 1]);
  return 0;
}

bool closesWithItsCrc(const uint8_t* packet, size_t length) {
  return packet[length - 1] == calcCrc8(packet, static_cast<uint8_t>(length - 1));
}

size_t commandLengthAt(const uint8_t* p) {
  return kCommandRequestOverhead + readBe16(p + kCommandLengthOffset);
}

size_t scanLengthAt(const uint8_t* p) {
  return scanPacketStreamLength(readBe16(p + scan_offset::kTotalLength));
}

constexpr size_t kCommandLengthEnd = kCommandLengthOffset + 2;
constexpr size_t kScanLengthEnd = scan_offset::kTotalLength + 2;

}  // namespace

TcpStreamFramer::Decision TcpStreamFramer::decide(const uint8_t* p, size_t n) {
  if (!startsMarker(p[0])) {
    size_t next = 1;
    while (next < n && !startsMarker(p[next])) {
      ++next;
    }
    return skip(next);
  }
  if (n < 2) {
    return needMore(2);
  }
  if (!completesMarker(p[0], p[1])) {
    return skip(1);
  }
  if (p[0] == kCommandMarker0) {
    if (n < kCommandLengthEnd) {
      return needMore(kCommandLengthEnd);
    }
    const size_t length = commandLengthAt(p);
    if (length > kMaxUsableCommandPacket) {
      return skip(1);  // refused from its header: no answer is that long
    }
    if (n < length) {
      return needMore(length);
    }
    return closesWithItsCrc(p, length) ? packet(length) : skip(1);
  }
  if (n < kScanLengthEnd) {
    return needMore(kScanLengthEnd);
  }
  const size_t length = scanLengthAt(p);
  if (length > kMaxUsableScanPacket) {
    return skip(1);  // refused from its header: more than a revolution holds
  }
  if (n < length) {
    return needMore(length);
  }
  return judgeScanPacket(p, n, length);
}

TcpStreamFramer::Decision TcpStreamFramer::judgeScanPacket(const uint8_t* p, size_t n,
                                                           size_t length) {
  // A packet right behind confirms it whatever it holds: when those bytes
  // are here already, the search below cannot change the outcome.
  bool followed = false;
  const size_t follow_needs = markerNeeds(p, n, length, followed);
  if (follow_needs == 0 && followed) {
    return packet(length);
  }
  // Whether the packet holds a suspect start: a "TQ", or a command header
  // with a usable length. Command markers alone are common in scan data (01
  // FE is a range of 1020 mm); a usable length behind one is not.
  for (size_t k = suspect_from_; !suspect_known_ && k < length; ++k) {
    if (!startsMarker(p[k])) {
      continue;
    }
    suspect_from_ = k;
    if (n < k + 2) {
      return needMore(k + 2);
    }
    if (!completesMarker(p[k], p[k + 1])) {
      continue;
    }
    if (p[k] == kCommandMarker0) {
      if (n < k + kCommandLengthEnd) {
        return needMore(k + kCommandLengthEnd);
      }
      if (commandLengthAt(p + k) > kMaxUsableCommandPacket) {
        continue;
      }
    }
    suspect_ = true;
    suspect_known_ = true;
  }
  suspect_known_ = true;
  if (!suspect_) {
    return packet(length);
  }
  // What follows decides: a packet marker confirms the packet.
  if (follow_needs != 0) {
    return needMore(follow_needs);
  }
  // Garbage follows: either this packet is real, or it was a false start
  // whose length field swallowed real packets. The first inner start whose
  // packet proves itself wins.
  for (size_t k = candidate_from_; k < length; ++k) {
    // p[k + 1] has arrived: the bytes up to p[length] have.
    if (!startsMarker(p[k]) || !completesMarker(p[k], p[k + 1])) {
      continue;
    }
    candidate_from_ = k;
    if (p[k] == kCommandMarker0) {
      if (n < k + kCommandLengthEnd) {
        return needMore(k + kCommandLengthEnd);
      }
      const size_t inner = commandLengthAt(p + k);
      if (inner > kMaxUsableCommandPacket) {
        continue;
      }
      if (n < k + inner) {
        return needMore(k + inner);
      }
      if (closesWithItsCrc(p + k, inner)) {
        return skip(k);
      }
      continue;
    }
    if (n < k + kScanLengthEnd) {
      return needMore(k + kScanLengthEnd);
    }
    const size_t inner = scanLengthAt(p + k);
    if (inner > kMaxUsableScanPacket) {
      continue;
    }
    bool inner_followed = false;
    if (const size_t need = markerNeeds(p, n, k + inner, inner_followed)) {
      return needMore(need);
    }
    if (inner_followed) {
      return skip(k);
    }
  }
  return packet(length);
}

void TcpStreamFramer::headDecided() {
  needed_ = 0;
  suspect_from_ = 1;
  suspect_known_ = false;
  suspect_ = false;
  candidate_from_ = 1;
}

void TcpStreamFramer::reset() {
  buffered_ = 0;
  headDecided();
  skipping_ = false;
}

void TcpStreamFramer::skipping() {
  if (!skipping_) {
    skipping_ = true;
    ++resynchronisations_;
    TAVI_LOG_ERROR("Unexpected bytes in the TCP stream; skipping to the next packet marker");
  }
}

}  // namespace tavi_lidar::detail
