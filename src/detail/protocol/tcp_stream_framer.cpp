#include "detail/protocol/tcp_stream_framer.h"

#include <tavi_lidar/command_interface.h>

#include <cstring>

#include "detail/byte_order.h"
#include "detail/log.h"

namespace tavi_lidar::detail {

TcpStreamFramer::Probe TcpStreamFramer::probe(const uint8_t* p, size_t available) {
  if (available == 0) {
    return {Start::kNeedMore, 0};
  }
  const bool command = p[0] == kCommandMarker0;
  const bool scan = p[0] == kScanMagic0;
  if (!command && !scan) {
    return {Start::kNoMarker, 0};
  }
  if (available < 2) {
    return {Start::kNeedMore, 0};
  }
  if (command ? p[1] != kCommandMarker1 : p[1] != kScanMagic1) {
    return {Start::kNoMarker, 0};
  }
  if (command) {
    const auto length = commandPacketLength(p, available);
    return length ? Probe{Start::kPacket, *length} : Probe{Start::kNeedMore, 0};
  }
  if (available < scan_offset::kTotalLength + 2) {
    return {Start::kNeedMore, 0};
  }
  return {Start::kPacket, scanPacketStreamLength(readBe16(p + scan_offset::kTotalLength))};
}

size_t TcpStreamFramer::nextMarker(const uint8_t* p, size_t size, size_t from,
                                   bool partial_at_end) {
  for (size_t i = from; i < size; ++i) {
    const bool last = i + 1 == size;
    if (last && !partial_at_end) {
      break;
    }
    if (p[i] == kCommandMarker0 && (last || p[i + 1] == kCommandMarker1)) {
      return i;
    }
    if (p[i] == kScanMagic0 && (last || p[i + 1] == kScanMagic1)) {
      return i;
    }
  }
  return size;
}

TcpStreamFramer::Next TcpStreamFramer::nextAt(const uint8_t* p, size_t n, size_t at) {
  if (at >= n) {
    return Next::kUnknown;
  }
  if (p[at] != kCommandMarker0 && p[at] != kScanMagic0) {
    return Next::kGarbage;
  }
  if (at + 1 >= n) {
    return Next::kUnknown;
  }
  const uint8_t expected = p[at] == kCommandMarker0 ? kCommandMarker1 : kScanMagic1;
  return p[at + 1] == expected ? Next::kPacket : Next::kGarbage;
}

bool TcpStreamFramer::closesWithItsCrc(const uint8_t* packet, size_t length) {
  return packet[length - 1] == calcCrc8(packet, static_cast<uint8_t>(length - 1));
}

TcpStreamFramer::Verdict TcpStreamFramer::judgeScanPacket(const uint8_t* p, size_t n, size_t at,
                                                          size_t length) {
  const Next after = nextAt(p, n, at + length);
  if (after == Next::kPacket) {
    return {};
  }
  for (size_t inner = nextMarker(p + at, length, 1, false); inner < length;
       inner = nextMarker(p + at, length, inner + 1, false)) {
    const size_t start = at + inner;
    const bool command = p[start] == kCommandMarker0;
    if (command && after == Next::kUnknown) {
      // Command markers are common inside scan data (01 FE is a range of
      // 1020 mm): only garbage behind the packet makes them worth a look.
      continue;
    }
    const Probe found = probe(p + start, n - start);
    if (found.start != Start::kPacket) {
      return {true, 0};  // its length field has not arrived
    }
    // Only what this library could use proves anything.
    if (found.length > (command ? kMaxUsableCommandPacket : kMaxUsableScanPacket)) {
      continue;
    }
    if (found.length > n - start) {
      return {true, 0};
    }
    if (command) {
      if (closesWithItsCrc(p + start, found.length)) {
        return {false, start};
      }
      continue;
    }
    const Next inner_after = nextAt(p, n, start + found.length);
    if (inner_after == Next::kUnknown) {
      return {true, 0};
    }
    if (inner_after == Next::kPacket && after == Next::kGarbage) {
      return {false, start};
    }
  }
  return {};
}

bool TcpStreamFramer::yieldsWhilePartial(const uint8_t* packet, size_t length) {
  return packet[0] == kCommandMarker0 || length > kMaxUsableScanPacket;
}

size_t TcpStreamFramer::provenStartWithin(const uint8_t* p, size_t n, size_t at, size_t& checked) {
  const size_t size = n - at;
  for (size_t inner = nextMarker(p + at, size, std::max<size_t>(checked, 1), false); inner < size;
       inner = nextMarker(p + at, size, inner + 1, false)) {
    const size_t start = at + inner;
    const bool command = p[start] == kCommandMarker0;
    const Probe found = probe(p + start, n - start);
    if (found.start != Start::kPacket) {
      checked = inner;  // its length field has not arrived
      return at;
    }
    if (found.length > (command ? kMaxUsableCommandPacket : kMaxUsableScanPacket)) {
      continue;
    }
    if (found.length > n - start) {
      checked = inner;
      return at;
    }
    if (command) {
      if (closesWithItsCrc(p + start, found.length)) {
        return start;
      }
      continue;
    }
    const Next after = nextAt(p, n, start + found.length);
    if (after == Next::kPacket) {
      return start;
    }
    if (after == Next::kUnknown) {
      checked = inner;
      return at;
    }
  }
  // A marker whose second byte has not arrived is looked at again.
  checked = std::max<size_t>(size - 1, 1);
  return at;
}

void TcpStreamFramer::skipping() {
  if (!skipping_) {
    skipping_ = true;
    ++resynchronisations_;
    TAVI_LOG_ERROR("Unexpected bytes in the TCP stream; skipping to the next packet marker");
  }
}

}  // namespace tavi_lidar::detail
