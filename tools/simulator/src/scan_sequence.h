#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstdint>
#include <vector>

namespace tavi_lidar_sim::detail {

// Makes raw_ranges and intensities equally long and block_count and
// first_block usable (at least 1 block, first block within range).
void normalizeRevolution(Revolution& revolution);

// First point and point count of block `index` (from 1): the points are
// split evenly, a remainder going to the first blocks.
struct BlockSpan {
  size_t first = 0;
  size_t count = 0;
};
BlockSpan blockSpan(size_t points, uint32_t block_count, uint32_t index);

// The scan packets of blocks first_block..block_count, in block order.
std::vector<std::vector<uint8_t>> encodeRevolution(const Revolution& revolution);

// One packet to send, in order.
struct OutgoingPacket {
  std::vector<uint8_t> bytes;
  bool junk = false;
};

// Applies the scan faults (swap, duplicate, drop, truncate, junk) to the
// packets of one revolution. The drop share and the junk interval run on
// across revolutions, so a share of 0.5 drops every second packet of the
// stream, not of each revolution. `dropped` receives the number dropped.
class ScanFaultSequencer {
 public:
  std::vector<OutgoingPacket> apply(std::vector<std::vector<uint8_t>> packets, uint32_t first_block,
                                    const FaultConfig& faults, uint64_t& dropped);

 private:
  std::vector<uint8_t> nextJunk();

  uint64_t candidates_ = 0;  // scan packets considered for dropping
  uint64_t sent_ = 0;        // scan packets let through, for the junk interval
  uint64_t junk_kind_ = 0;
};

}  // namespace tavi_lidar_sim::detail
