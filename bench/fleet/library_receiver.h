#pragma once

// The library as the receiver: one Device per lidar, built by a
// DeviceManager from a generated TOML file, each started with a 30 Hz
// stream and a frame callback that records the frame's size and its
// latency (CLOCK_REALTIME at the callback minus the sender's stamp).
//
// Modes: default (one loop thread per device, 16 MiB pool, batched receive);
// shared
// (transport_threads K per device); small-pool (receive_pool_bytes B per
// device); fleet (both); batched (transport_threads K, receive_pool_bytes B
// and receive_batch_us U once at the top of the manager file).

#include <cstdint>
#include <string>

#include "fleet/lidar_process.h"
#include "fleet/measure.h"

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

bool isLibraryMode(const std::string& mode);

Trial runLibrary(const LidarProcessConfig& lidars, const std::string& mode,
                 const LibrarySettings& settings);

}  // namespace fleet
