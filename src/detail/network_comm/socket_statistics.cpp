/*
 * Reads a socket's receive buffer size and drop count through its own duplicate descriptor; a
 * figure the kernel refuses keeps its default.
 */
#include "detail/network_comm/socket_statistics.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace tavi_lidar::detail {

// The duplicate keeps the socket itself open until this object is destroyed.
SocketStatisticsReader::SocketStatisticsReader(int fd) : fd_(fd >= 0 ? ::dup(fd) : -1) {}

SocketStatisticsReader::~SocketStatisticsReader() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

SocketStatistics SocketStatisticsReader::read() const {
  SocketStatistics statistics;
  if (fd_ < 0) {
    return statistics;
  }
  int receive_buffer = 0;
  socklen_t length = sizeof(receive_buffer);
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length) == 0 &&
      receive_buffer > 0) {
    statistics.receive_buffer_bytes = static_cast<uint64_t>(receive_buffer);
  }
#if defined(SO_MEMINFO)
  std::array<uint32_t, SK_MEMINFO_VARS> memory{};
  length = sizeof(memory);
  // The kernel sets length to the bytes it filled in, so an answer ending before the drop counter
  // leaves drops_available false.
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0 &&
      length >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
    statistics.drops_available = true;
    statistics.drops = memory[SK_MEMINFO_DROPS];
  }
#endif
  return statistics;
}

}  // namespace tavi_lidar::detail
