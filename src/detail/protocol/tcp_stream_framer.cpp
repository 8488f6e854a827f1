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

size_t TcpStreamFramer::nextScanMarker(const uint8_t* p, size_t size, size_t from) {
  for (size_t i = from; i + 1 < size; ++i) {
    const void* found = std::memchr(p + i, kScanMagic0, size - 1 - i);
    if (found == nullptr) {
      break;
    }
    i = static_cast<size_t>(static_cast<const uint8_t*>(found) - p);
    if (p[i + 1] == kScanMagic1) {
      return i;
    }
  }
  return size;
}

bool TcpStreamFramer::plausible(const uint8_t* packet, size_t length) {
  if (packet[0] != kCommandMarker0) {
    return true;
  }
  return packet[length - 1] == calcCrc8(packet, static_cast<uint8_t>(length - 1));
}

void TcpStreamFramer::skipping() {
  if (!skipping_) {
    skipping_ = true;
    ++resynchronisations_;
    TAVI_LOG_ERROR("Unexpected bytes in the TCP stream; skipping to the next packet marker");
  }
}

}  // namespace tavi_lidar::detail
