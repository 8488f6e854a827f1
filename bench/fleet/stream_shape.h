#pragma once

// The stream every simulated lidar sends: 30 Hz revolutions in work mode 3,
// 90 packets of 40 points each, spread evenly over the revolution.

#include <cstdint>

namespace fleet {

inline constexpr uint32_t kRpm = 1800;  // 30 Hz
inline constexpr uint32_t kWorkMode = 3;
inline constexpr uint32_t kBlocks = 90;
inline constexpr uint32_t kPointsPerBlock = 40;
inline constexpr uint16_t kEnableStreaming = 0x10F;
// Datagrams per second of one lidar; packet p of a lidar's stream leaves
// p * 1e9 / kDatagramsPerSecond ns after its first.
inline constexpr int64_t kDatagramsPerSecond = int64_t{kRpm} / 60 * kBlocks;  // 2,700
inline constexpr int64_t kPeriodNs = 1'000'000'000LL * 60 / kRpm;             // 33.3 ms

inline constexpr int64_t packetOffsetNs(uint64_t packet) {
  return static_cast<int64_t>(packet * 1'000'000'000ULL / kDatagramsPerSecond);
}

}  // namespace fleet
