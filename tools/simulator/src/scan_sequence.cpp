/*
 * Cuts a revolution into scan packets and applies the scan faults to them. normalizeRevolution has
 * to run before encodeRevolution, which divides the points among the blocks with blockSpan and
 * reads both arrays by the same positions. ScanFaultSequencer::apply then swaps and duplicates
 * over the whole list, and drops, truncates and adds junk packet by packet. Its counters carry
 * over from one call to the next.
 */
#include "scan_sequence.h"

#include <tavi_lidar_sim/sim_wire.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavi_lidar_sim::detail {

void normalizeRevolution(Revolution& revolution) {
  revolution.intensities.resize(revolution.raw_ranges.size(), 0);
  // The minimum of 1 prevents a division by zero in blockSpan, and 255 is the most the one-byte
  // packet field holds. This comes before the next line, which uses the result as its upper bound.
  revolution.block_count = std::clamp<uint32_t>(revolution.block_count, 1, 255);
  revolution.first_block = std::clamp<uint32_t>(revolution.first_block, 1, revolution.block_count);
}

BlockSpan blockSpan(size_t points, uint32_t block_count, uint32_t index) {
  const size_t base = points / block_count;
  const size_t extra = points % block_count;
  const size_t k = index - 1;
  BlockSpan span;
  // Each earlier block took base points, plus one for each of them that shared the remainder. For
  // 10 points in 4 blocks base is 2 and extra is 2: the counts are 3, 3, 2, 2 and the blocks start
  // at 0, 3, 6, 8.
  span.first = k * base + std::min(k, extra);
  span.count = base + (k < extra ? 1 : 0);
  return span;
}

std::vector<std::vector<uint8_t>> encodeRevolution(const Revolution& revolution) {
  std::vector<std::vector<uint8_t>> packets;
  const size_t points = revolution.raw_ranges.size();
  for (uint32_t index = revolution.first_block; index <= revolution.block_count; ++index) {
    const BlockSpan span = blockSpan(points, revolution.block_count, index);
    // With more blocks than points some spans are empty; their end angle then equals the start
    // angle instead of being computed from one point less.
    const size_t last = span.count == 0 ? span.first : span.first + span.count - 1;
    // Angles in 0.01 degree from the resolution in 0.001 degree.
    auto angle = [&](size_t point) {
      // At a resolution of 100 (0.1 degree), point 200 gives 200 * 100 / 10 = 2000, which is 20
      // degrees.
      return static_cast<uint16_t>((point * revolution.angle_resolution) / 10);
    };
    ScanBlock block;
    block.start_angle = angle(span.first);
    block.end_angle = angle(last);
    block.angle_resolution = revolution.angle_resolution;
    block.block_count = static_cast<uint8_t>(revolution.block_count);
    block.block_index = static_cast<uint8_t>(index);
    block.frame_id = revolution.frame_id;
    block.timestamp = revolution.timestamp;
    block.rpm = revolution.rpm;
    block.contaminated_angle = revolution.contaminated_angle;
    block.contaminated_level = revolution.contaminated_level;
    // The block only borrows the revolution's arrays; encodeScanPacket copies the points into the
    // packet.
    block.raw_ranges = revolution.raw_ranges.data() + span.first;
    block.intensities = revolution.intensities.data() + span.first;
    block.point_count = span.count;
    packets.push_back(encodeScanPacket(block));
  }
  return packets;
}

std::vector<uint8_t> ScanFaultSequencer::nextJunk() {
  // Four kinds in turn: too short to classify, unknown marker, a scan packet
  // shorter than its header, a command response shorter than its header.
  switch (junk_kind_++ % 4) {
    case 0:
      return {0x00};
    case 1:
      return {'J', 'U', 'N', 'K', 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x01, 0x54, 0x51, 0x00};
    case 2:
      return {'T', 'Q', 0x00, 0x01, 0x00, 0x00, 0x03, 0x4C, 0x00, 0x00, 0x07, 0xC6};
    default:
      return {0x01, 0xFE, 0x01, 0x00, 0x04};
  }
}

std::vector<OutgoingPacket> ScanFaultSequencer::apply(std::vector<std::vector<uint8_t>> packets,
                                                      uint32_t first_block,
                                                      const FaultConfig& faults,
                                                      uint64_t& dropped) {
  dropped = 0;
  // Block b sits at position b - first_block.
  auto position = [&](uint32_t block) -> std::optional<size_t> {
    // Testing block < first_block first keeps the unsigned subtraction from wrapping. With
    // first_block 5, block 7 is at position 2.
    if (block < first_block || block - first_block >= packets.size()) {
      return std::nullopt;
    }
    return block - first_block;
  };
  if (faults.swap_block != 0) {
    auto at = position(faults.swap_block);
    // The last packet has no successor in this revolution, so asking to swap it changes nothing.
    if (at && *at + 1 < packets.size()) {
      std::swap(packets[*at], packets[*at + 1]);
    }
  }
  std::vector<std::vector<uint8_t>> ordered;
  ordered.reserve(packets.size() + 1);
  for (size_t i = 0; i < packets.size(); ++i) {
    ordered.push_back(packets[i]);
    // Duplicate by the block index the packet carries (offset 15), which
    // also holds after a swap.
    if (faults.duplicate_block != 0 && packets[i].size() > 15 &&
        packets[i][15] == faults.duplicate_block) {
      // The copy follows its original directly and is a drop candidate of its own.
      ordered.push_back(packets[i]);
    }
  }

  const double share = std::clamp(faults.scan_drop_share, 0.0, 1.0);
  std::vector<OutgoingPacket> out;
  out.reserve(ordered.size() * 2);
  for (auto& packet : ordered) {
    // With a share of 0.25 the product first reaches 1 at n = 3, so n = 3, 7, 11 and so on are
    // dropped; a share of 1 drops every packet.
    const uint64_t n = candidates_++;
    // Evenly spread: drop when the running share crosses a whole packet.
    if (share > 0.0 && std::floor(static_cast<double>(n + 1) * share) >
                           std::floor(static_cast<double>(n) * share)) {
      ++dropped;
      continue;
    }
    if (faults.truncate_scan_packets > 0) {
      packet.resize(packet.size() > faults.truncate_scan_packets
                        ? packet.size() - faults.truncate_scan_packets
                        : 1);
    }
    out.push_back({std::move(packet), false});
    ++sent_;
    // Junk does not raise sent_, so an interval of 3 puts one junk packet after every third scan
    // packet let through. It is added after truncation and keeps its full length.
    if (faults.junk_every != 0 && sent_ % faults.junk_every == 0) {
      out.push_back({nextJunk(), true});
    }
  }
  return out;
}

}  // namespace tavi_lidar_sim::detail
