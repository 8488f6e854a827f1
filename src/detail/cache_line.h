#pragma once

#include <cstddef>

namespace tavi_lidar::detail {

// The cache line of x86-64, by which the receive path lays out what each
// datagram touches: the fields one datagram reads or writes share a line,
// and a line another thread writes is not one of them.
inline constexpr std::size_t kCacheLineSize = 64;

}  // namespace tavi_lidar::detail
