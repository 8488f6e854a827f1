#pragma once

// What the kernel reports about one socket: the datagrams it dropped because
// the receive buffer was full (Linux SO_MEMINFO, SK_MEMINFO_DROPS) and the
// receive buffer it granted (SO_RCVBUF).

#include <cstdint>

namespace tavi_lidar::detail {

struct SocketStatistics {
  bool drops_available = false;  // false where SO_MEMINFO is not reported
  uint32_t drops = 0;            // the kernel's own counter, wrapping at 2^32
  uint64_t receive_buffer_bytes = 0;
};

// Keeps its own duplicate of a socket descriptor, so the figures can be read
// from any thread for as long as this object lives, whatever happens to the
// channel that owns the original descriptor.
class SocketStatisticsReader {
 public:
  // Duplicates `fd`; a negative or unusable descriptor reads as unavailable.
  explicit SocketStatisticsReader(int fd);
  ~SocketStatisticsReader();
  SocketStatisticsReader(const SocketStatisticsReader&) = delete;
  SocketStatisticsReader& operator=(const SocketStatisticsReader&) = delete;

  // Two getsockopt calls; no allocation. Any thread.
  SocketStatistics read() const;

 private:
  int fd_ = -1;
};

}  // namespace tavi_lidar::detail
