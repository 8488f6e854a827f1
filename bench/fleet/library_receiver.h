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
#include "fleet/manager_file.h"
#include "fleet/measure.h"

namespace fleet {

bool isLibraryMode(const std::string& mode);

Trial runLibrary(const LidarProcessConfig& lidars, const std::string& mode,
                 const LibrarySettings& settings);

}  // namespace fleet
