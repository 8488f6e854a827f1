#pragma once

// Clocks, pipes between the benchmark's processes, CPU pinning and the
// descriptor limit.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

inline int64_t clockNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
// Deadlines and intervals; the same clock in every process.
inline int64_t monotonicNs() {
  return clockNs(CLOCK_MONOTONIC);
}
// The clock of the kernel's receive timestamps (SO_TIMESTAMPNS).
inline int64_t realtimeNs() {
  return clockNs(CLOCK_REALTIME);
}
// Sleeps until the absolute CLOCK_MONOTONIC time `deadline_ns`.
void sleepUntil(int64_t deadline_ns);

bool writeAll(int fd, const void* data, size_t size);
bool readAll(int fd, void* data, size_t size);

// "0-6,9,12-13" into CPU numbers; exits with a message when malformed.
std::vector<int> parseCpuList(const std::string& text);
// Pins the calling thread (and the threads it creates later) to `cpus`.
void pinTo(const std::vector<int>& cpus, const char* who);

// Raises the soft limit on open descriptors to the hard limit when it is
// below `wanted`.
void raiseDescriptorLimit(uint64_t wanted);

}  // namespace fleet
