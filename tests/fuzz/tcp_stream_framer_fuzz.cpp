// The TCP stream framer: a byte stream in chunks of any size. Every packet
// handed on must be whole (its own length field measures it), start with a
// marker and lie, in order, inside the bytes fed; what is kept stays within
// the framer's bound.
//
// Input: repeated [chunk length byte][chunk]; a chunk length of 0 feeds the
// rest of the input as one chunk.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "detail/protocol/command_packet.h"
#include "detail/protocol/scan_packet.h"
#include "detail/protocol/tcp_stream_framer.h"
#include "fuzz_input.h"

using namespace tavi_lidar::detail;
using tavi_lidar::kScanHeaderSize;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh framer for every input, so that each run depends on its input
  // alone.
  const auto framer = std::make_unique<TcpStreamFramer>();
  std::vector<uint8_t> stream;  // everything fed so far
  size_t next_search = 0;       // packets appear in stream order
  tavi_fuzz::FuzzInput input(data, size);
  while (!input.empty()) {
    const uint8_t wanted = input.byte();
    size_t got = 0;
    const uint8_t* chunk = input.take(wanted == 0 ? input.remaining() : wanted, got);
    stream.insert(stream.end(), chunk, chunk + got);
    const std::vector<uint8_t> copy(chunk, chunk + got);
    framer->push(copy.data(), copy.size(), [&](const uint8_t* packet, size_t length) {
      if (length < 2 || length > TcpStreamFramer::kCapacity) {
        std::abort();
      }
      if (isCommandPacket(packet, length)) {
        const auto declared = commandPacketLength(packet, length);
        if (!declared || *declared != length) {
          std::abort();  // a command packet cut at the wrong length
        }
      } else if (isScanPacket(packet, length)) {
        if (length < kScanHeaderSize) {
          std::abort();
        }
        const auto total = static_cast<uint16_t>((packet[scan_offset::kTotalLength] << 8) |
                                                 packet[scan_offset::kTotalLength + 1]);
        if (scanPacketStreamLength(total) != length) {
          std::abort();  // a scan packet cut at the wrong length
        }
      } else {
        std::abort();  // handed on without a marker
      }
      const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(next_search),
                                     stream.end(), packet, packet + length);
      if (found == stream.end()) {
        std::abort();  // bytes that were never fed, or out of order
      }
      next_search = static_cast<size_t>(found - stream.begin()) + length;
    });
    if (framer->buffered() > 3 * TcpStreamFramer::kCapacity) {
      std::abort();
    }
  }
  return 0;
}
