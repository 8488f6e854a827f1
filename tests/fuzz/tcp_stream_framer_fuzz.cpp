// The TCP stream framer: a byte stream in chunks of any size. Every packet
// handed on must be whole (its own length field measures it, within what the
// library can use; an answer closes with its CRC), start with a marker and
// lie, in order, inside the bytes fed; what is kept stays within the framer's
// window. And the cutting must not matter: the same stream fed whole and a
// byte at a time gives the same packets, skipped runs and kept bytes.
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
#include "tavi_lidar/command_interface.h"

using namespace tavi_lidar::detail;
using tavi_lidar::kScanHeaderSize;

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
  std::vector<Bytes> packets;
  uint64_t resynchronisations = 0;
  size_t buffered = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds the stream in pieces of at most `piece` bytes.
Outcome feedInPieces(const Bytes& stream, size_t piece) {
  const auto framer = std::make_unique<TcpStreamFramer>();
  Outcome out;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t size = std::min(piece, stream.size() - at);
    framer->push(stream.data() + at, size, [&](const uint8_t* packet, size_t length) {
      out.packets.emplace_back(packet, packet + length);
    });
  }
  out.resynchronisations = framer->resynchronisations();
  out.buffered = framer->buffered();
  return out;
}

void checkPacket(const uint8_t* packet, size_t length) {
  if (length < 2) {
    std::abort();
  }
  if (isCommandPacket(packet, length)) {
    const auto declared = commandPacketLength(packet, length);
    if (!declared || *declared != length) {
      std::abort();  // a command packet cut at the wrong length
    }
    if (length > TcpStreamFramer::kMaxUsableCommandPacket ||
        packet[length - 1] != tavi_lidar::calcCrc8(packet, static_cast<uint8_t>(length - 1))) {
      std::abort();  // an answer no one could use, or one that fails its CRC
    }
  } else if (isScanPacket(packet, length)) {
    if (length < kScanHeaderSize || length > TcpStreamFramer::kMaxUsableScanPacket) {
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh framer for every input, so that each run depends on its input
  // alone.
  const auto framer = std::make_unique<TcpStreamFramer>();
  Bytes stream;  // everything fed so far
  Outcome chunked;
  size_t next_search = 0;  // packets appear in stream order
  tavi_fuzz::FuzzInput input(data, size);
  while (!input.empty()) {
    const uint8_t wanted = input.byte();
    size_t got = 0;
    const uint8_t* chunk = input.take(wanted == 0 ? input.remaining() : wanted, got);
    stream.insert(stream.end(), chunk, chunk + got);
    const Bytes copy(chunk, chunk + got);
    framer->push(copy.data(), copy.size(), [&](const uint8_t* packet, size_t length) {
      checkPacket(packet, length);
      const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(next_search),
                                     stream.end(), packet, packet + length);
      if (found == stream.end()) {
        std::abort();  // bytes that were never fed, or out of order
      }
      next_search = static_cast<size_t>(found - stream.begin()) + length;
      chunked.packets.emplace_back(packet, packet + length);
    });
    if (framer->buffered() >= TcpStreamFramer::kWindow) {
      std::abort();
    }
  }
  chunked.resynchronisations = framer->resynchronisations();
  chunked.buffered = framer->buffered();
  if (stream.empty()) {
    return 0;
  }
  if (feedInPieces(stream, stream.size()) != chunked) {
    std::abort();  // whole and chunked differ
  }
  if (feedInPieces(stream, 1) != chunked) {
    std::abort();  // a byte at a time and chunked differ
  }
  return 0;
}
