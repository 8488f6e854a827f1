// Scan data on a device: sequences of scan packets into the assembler, with
// the fields that matter (total length, block index, angles, resolution)
// taken from the input and the received size free to disagree with them.
//
// Input: [work mode byte] then records, each [control][fields...]:
//   control bit 7 set: a raw packet of [length BE16] bytes after "TQ";
//   otherwise a built packet: block index, total length BE16, start and end
//   angle BE16, resolution BE16, and a received size that is the total
//   length, or that minus up to 63 bytes (control bits 0-5), or plus extra.

#include <tavi_lidar/lidar_packet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "detail/device/scan_assembler.h"
#include "detail/protocol/scan_packet.h"
#include "fuzz_input.h"

using namespace tavi_lidar::detail;
using tavi_lidar::kScanHeaderSize;

namespace {

void put16(std::vector<uint8_t>& packet, size_t offset, uint16_t value) {
  packet[offset] = static_cast<uint8_t>(value >> 8);
  packet[offset + 1] = static_cast<uint8_t>(value);
}

std::vector<uint8_t> builtPacket(uint8_t control, tavi_fuzz::FuzzInput& input) {
  const uint8_t block = input.byte();
  const uint16_t total = input.be16();
  const uint16_t start_angle = input.be16();
  const uint16_t end_angle = input.be16();
  const uint16_t resolution = input.be16();
  size_t received = total;
  if (control & 0x40) {
    received += control & 0x3F;  // bytes beyond what the length declares
  } else {
    received -= std::min<size_t>(received, control & 0x3F);
  }
  std::vector<uint8_t> packet(std::max<size_t>(received, 2));
  packet[0] = kScanMagic0;
  packet[1] = kScanMagic1;
  if (packet.size() >= kScanHeaderSize) {
    put16(packet, scan_offset::kTotalLength, total);
    put16(packet, scan_offset::kStartAngle, start_angle);
    put16(packet, scan_offset::kEndAngle, end_angle);
    put16(packet, scan_offset::kAngleResolution, resolution);
    packet[scan_offset::kBlockIndex] = block;
    // Points that are not all zero.
    std::fill(packet.begin() + kScanHeaderSize, packet.end(), static_cast<uint8_t>(block | 1));
  }
  return packet;
}

std::vector<uint8_t> rawPacket(tavi_fuzz::FuzzInput& input) {
  size_t got = 0;
  const uint8_t* bytes = input.take(input.be16(), got);
  std::vector<uint8_t> packet{kScanMagic0, kScanMagic1};
  packet.insert(packet.end(), bytes, bytes + got);
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavi_fuzz::FuzzInput input(data, size);
  ScanAssembler assembler;
  assembler.setBlockCount((input.byte() & 1) ? 90 : 18);
  while (!input.empty()) {
    const uint8_t control = input.byte();
    const std::vector<uint8_t> packet =
        (control & 0x80) ? rawPacket(input) : builtPacket(control, input);
    try {
      const ScanAssembler::Revolution* revolution = assembler.add(packet.data(), packet.size());
      if (revolution != nullptr) {
        const auto ranges = revolution->ranges();
        const auto intensities = revolution->intensities();
        if (ranges.size() != intensities.size() || ranges.size() > kScanAssemblyPoints ||
            revolution->meta.scan_size != ranges.size()) {
          std::abort();  // a revolution larger than its buffer or out of step
        }
      }
      if (assembler.scanDataSize() > kScanAssemblyBufferSize) {
        std::abort();
      }
    } catch (const tavi_lidar::LidarPacketParserError&) {
      // Too short for a header: the device logs and drops it.
    }
  }
  return 0;
}
