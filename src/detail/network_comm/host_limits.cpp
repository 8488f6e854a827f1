/*
 * Reads the kernel's receive buffer cap and the process's descriptor limit, and logs what to raise
 * when they are too small for a number of devices. The figures are gathered first, then turned
 * into warning texts without touching the system, and last logged. Two flags under one mutex keep
 * each text to a single log line per process until they are reset.
 */
#include "detail/network_comm/host_limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "detail/log.h"

namespace tavi_lidar::detail {

namespace {

std::mutex warned_mutex;
bool warned_receive_buffer = false;  // guarded by warned_mutex
bool warned_descriptors = false;     // guarded by warned_mutex

// A file that cannot be opened and one that does not begin with a number both give no value, and
// an unknown limit raises no warning.
std::optional<uint64_t> readNumber(const std::string& path) {
  std::ifstream file(path);
  uint64_t value = 0;
  if (!(file >> value)) {
    return std::nullopt;
  }
  return value;
}

uint64_t countEntries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return 0;
  }
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open the listing shows four entries, its own included, and gives
  // 3. The test for zero keeps the unsigned result from wrapping.
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

// The next power of two at or above `value`, for a round figure to set.
uint64_t roundUp(uint64_t value) {
  // Never below 1024: 74 gives 1024, and 1064 gives 2048.
  uint64_t rounded = 1024;
  while (rounded < value) {
    rounded *= 2;
  }
  return rounded;
}

}  // namespace

HostLimits readHostLimits(const std::string& proc_root) {
  HostLimits limits;
  limits.rmem_max = readNumber(proc_root + "/sys/net/core/rmem_max");
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    limits.descriptor_limit = descriptors.rlim_cur;
  }
  limits.open_descriptors = countEntries(proc_root + "/self/fd");
  return limits;
}

HostLimitWarnings hostLimitWarnings(const HostLimits& limits, std::size_t devices) {
  HostLimitWarnings warnings;
  constexpr auto kWanted = static_cast<uint64_t>(kSocketReceiveBufferBytes);
  if (limits.rmem_max && *limits.rmem_max < kWanted) {
    warnings.receive_buffer = fmt::format(
        "net.core.rmem_max is {} bytes, less than the {} bytes each lidar's socket asks for: "
        "a fleet may lose scan data in bursts; set sysctl -w net.core.rmem_max={}",
        *limits.rmem_max, kWanted, kWanted);
  }
  // The devices' descriptors may be open already (then they are among those
  // in use) or not yet.
  const uint64_t needed =
      std::max<uint64_t>(limits.open_descriptors, kDescriptorsPerDevice * devices) +
      kSpareDescriptors;
  // For 100 devices with 30 descriptors open, needed is 1000 + 64 = 1064, so a limit of 1024 warns
  // and suggests 2048.
  if (limits.descriptor_limit && *limits.descriptor_limit < needed) {
    warnings.descriptors = fmt::format(
        "the open file limit is {} descriptors, {} {} about {}: devices may fail to open their "
        "sockets; raise it (ulimit -n {}, or LimitNOFILE= for a service)",
        *limits.descriptor_limit, devices, devices == 1 ? "lidar needs" : "lidars need", needed,
        roundUp(needed));
  }
  return warnings;
}

void checkHostLimits(std::size_t devices, const std::function<HostLimits()>& read) {
  {
    // The lock is dropped before the limits are read, so two threads may both get past this point;
    // warnOnce tests each flag again.
    std::lock_guard<std::mutex> lock(warned_mutex);
    if (warned_receive_buffer && warned_descriptors) {
      return;
    }
  }
  const HostLimitWarnings warnings = hostLimitWarnings(read(), devices);
  const auto warnOnce = [](const std::optional<std::string>& warning, bool& warned) {
    if (!warning) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(warned_mutex);
      if (warned) {
        return;
      }
      warned = true;
    }
    TAVI_LOG_WARN("{}", *warning);
  };
  warnOnce(warnings.receive_buffer, warned_receive_buffer);
  warnOnce(warnings.descriptors, warned_descriptors);
}

void resetHostLimitWarningsForTest() {
  std::lock_guard<std::mutex> lock(warned_mutex);
  warned_receive_buffer = false;
  warned_descriptors = false;
}

}  // namespace tavi_lidar::detail
