/*
 * Wraps the system calls the benchmark's processes rely on. The pipe helpers report failure to
 * their caller, while a bad CPU list or a refused pinning ends the process, and a refused
 * descriptor limit passes silently.
 */
#include "fleet/system.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fleet {

void sleepUntil(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000),
              static_cast<long>(deadline_ns % 1'000'000'000)};
  // clock_nanosleep returns its error code instead of setting errno. As the deadline is absolute,
  // a sleep interrupted by a signal restarts with the same argument and does not grow longer.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A pipe may take fewer bytes than offered, so the loop continues after the part already
  // written.
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // End of file before all bytes have arrived also counts as failure, which is how a reader
      // notices that the other end has closed; the buffer may then be partly filled.
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (part.empty()) {
      continue;
    }
    const size_t dash = part.find('-');
    char* end = nullptr;
    const long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (dash != std::string::npos) {
      // Overwrites end, so the check below looks at what follows the last number: for "0-6" the
      // first parse stops at the dash and the second reaches the end of the text.
      last = std::strtol(part.c_str() + dash + 1, &end, 10);
    }
    if (end == nullptr || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
      std::fprintf(stderr, "bad CPU list: %s\n", text.c_str());
      std::exit(2);
    }
    for (long cpu = first; cpu <= last; ++cpu) {
      cpus.push_back(static_cast<int>(cpu));
    }
  }
  if (cpus.empty()) {
    std::fprintf(stderr, "empty CPU list: %s\n", text.c_str());
    std::exit(2);
  }
  return cpus;
}

void pinTo(const std::vector<int>& cpus, const char* who) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) {
    CPU_SET(static_cast<size_t>(cpu), &set);
  }
  if (::sched_setaffinity(0, sizeof(set), &set) != 0) {
    std::fprintf(stderr, "%s: sched_setaffinity failed: %s\n", who, std::strerror(errno));
    std::exit(1);
  }
}

void raiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) {
    return;
  }
  // Raises the limit only as far as needed and allowed: with 4,352 wanted and a hard limit of
  // 4,096, the soft limit becomes 4,096.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, std::max<rlim_t>(wanted, limit.rlim_cur));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace fleet
