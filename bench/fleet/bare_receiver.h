#pragma once

// The bare receivers: what a minimal program would spend on the same
// traffic. One thread, one epoll set (level-triggered), N plain
// non-blocking UDP sockets on 127.0.0.1 with 4 MiB receive buffers (as the
// library asks for) and SO_TIMESTAMPNS; each asks its simulator to stream
// and counts the blocks of each revolution.
//
// kPerEvent ("bare"): epoll_wait, then one recvmmsg of up to 16 datagrams
// (the library's batch) per ready socket; a socket with more waiting is
// reported ready again by the next epoll_wait.
// kBatched ("bare-batched"), the ideal batched receiver: wakes at most once
// per interval (absolute deadlines), polls with epoll_wait(0) and reads every
// ready socket with recvmmsg until a batch is not full.

#include <cstdint>

#include "fleet/lidar_process.h"
#include "fleet/measure.h"

namespace fleet {

enum class BareMode { kPerEvent, kBatched };

Trial runBare(const LidarProcessConfig& lidars, BareMode mode, int64_t interval_ns);

}  // namespace fleet
