#pragma once

// The host's limits that a fleet of lidars runs into: the kernel's cap on a
// socket's receive buffer (net.core.rmem_max), below which every UDP channel
// gets less than the kSocketReceiveBufferBytes it asks for, and the process's
// limit on open file descriptors (RLIMIT_NOFILE), which each device's
// sockets, their statistics readers and (with a private loop) its loop use.
//
// checkHostLimits logs one warning per limit that is too small, naming what
// to set, at most once per process for each limit; it logs nothing when the
// limits are large enough or cannot be read. It runs when a fleet starts
// (DeviceManager::start with at least kFleetDevices devices) and when the
// process first uses a shared transport.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavi_lidar::detail {

// What every UDP channel asks of the kernel with SO_RCVBUF: room for a few
// revolutions of scan data while the loop thread is busy.
inline constexpr int kSocketReceiveBufferBytes = 4 << 20;

// Descriptors of one device at most: a socket and a statistics reader for
// each of its four channels, and a private loop's epoll and wake-up
// descriptors.
inline constexpr uint64_t kDescriptorsPerDevice = 10;
// Descriptors the rest of a process commonly holds (standard streams,
// logs, the host's own files), kept free on top of the devices'.
inline constexpr uint64_t kSpareDescriptors = 64;

// A device manager with this many devices is checked when it starts.
inline constexpr std::size_t kFleetDevices = 8;

struct HostLimits {
  std::optional<uint64_t> rmem_max;          // bytes; none when unreadable
  std::optional<uint64_t> descriptor_limit;  // soft RLIMIT_NOFILE; none when unlimited
  uint64_t open_descriptors = 0;             // in use now
};

// Reads the limits of this host and process: net/core/rmem_max under
// `proc_root`, getrlimit and the entries of `proc_root`/self/fd.
HostLimits readHostLimits(const std::string& proc_root = "/proc");

// The warnings the limits call for with `devices` devices about to run (the
// texts checkHostLimits logs); none where a limit is large enough.
struct HostLimitWarnings {
  std::optional<std::string> receive_buffer;
  std::optional<std::string> descriptors;
};
HostLimitWarnings hostLimitWarnings(const HostLimits& limits, std::size_t devices);

// Warns (once per process for each limit) when the host's limits are too
// small for `devices` devices. `read` is the source of the limits.
void checkHostLimits(
    std::size_t devices, const std::function<HostLimits()>& read = [] { return readHostLimits(); });

// Forgets which warnings were logged, so that a test sees them again.
void resetHostLimitWarningsForTest();

}  // namespace tavi_lidar::detail
