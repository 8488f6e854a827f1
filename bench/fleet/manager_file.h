#pragma once

// The manager file the library receivers are built from: one device per
// lidar port on 127.0.0.1, named by deviceName(), with console and file
// logging off and the settings of a mode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

struct LibrarySettings {
  uint32_t threads = 1;
  uint64_t pool_bytes = 65536;
  uint32_t batch_us = 1000;
  int slow_ms = 0;  // the first device's callback sleeps this long per frame
  // The devices read each datagram's kernel receive stamp (off: one clock
  // read per batch instead), to tell what reading the stamps costs.
  bool receive_stamps = true;
};

// "lidar000", "lidar001", ...
std::string deviceName(size_t index);

// Writes the file for `mode` (default, shared, small-pool, fleet or batched)
// as /tmp/<prefix>_<pid>.toml and returns its path.
std::string writeManagerFile(const std::string& prefix, const std::vector<uint16_t>& ports,
                             const std::string& mode, const LibrarySettings& settings);

}  // namespace fleet
