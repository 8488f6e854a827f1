#pragma once

// The bare receivers: what a minimal program would spend on the same
// traffic. One thread, one epoll set (level-triggered), N plain
// non-blocking UDP sockets on 127.0.0.1 with 4 MiB receive buffers (as the
// library asks for); each asks its simulator to stream and counts the
// blocks of each revolution.
//
// How they read:
//   bare-recvfrom  epoll_wait, then one recvfrom (one datagram) per ready
//                  socket; a socket with more waiting is reported ready again
//                  by the next epoll_wait.
//   bare           epoll_wait, then one recvmmsg of up to 16 datagrams (the
//                  library's batch) per ready socket.
//   bare-batched   the ideal batched receiver: wakes at most once per
//                  interval (absolute deadlines), polls with epoll_wait(0) and
//                  reads every ready socket with recvmmsg until a batch is not
//                  full.
// Each comes in two forms: as named, without kernel timestamps (as the
// library reads today), and with "-ts": SO_TIMESTAMPNS on every socket and a
// control buffer on every read (bare-recvfrom-ts reads with recvmsg), whose
// stamp of each revolution's last packet gives the kernel latency columns.

#include <cstdint>
#include <optional>
#include <string>

#include "fleet/lidar_process.h"
#include "fleet/measure.h"

namespace fleet {

struct BareMode {
  enum class Read { kRecvfrom, kRecvmmsg, kBatched };
  Read read = Read::kRecvmmsg;
  bool timestamps = false;
};

// The mode of a name above; empty for any other name.
std::optional<BareMode> bareModeNamed(const std::string& name);

Trial runBare(const LidarProcessConfig& lidars, BareMode mode, int64_t interval_ns);

}  // namespace fleet
