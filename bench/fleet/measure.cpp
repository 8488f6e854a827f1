/*
 * Samples the calling process's own counters from getrusage and /proc, and condenses samples into
 * a trial's figures. CPU time and switches are running totals, so a caller takes usageNow before
 * and after a stretch and hands both to addUsage, which needs trial.packets filled in first.
 */
#include "fleet/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fleet {

Usage usageNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  Usage result;
  result.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  result.user_s = static_cast<double>(usage.ru_utime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec) * 1e-6;
  result.switches = static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
  return result;
}

uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The value is in kB, and strtoull skips the padding after the label: "VmRSS:   2048 kB"
      // gives 2097152.
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

namespace {

// The error_code overloads end the loop on a failure instead of throwing, so an unreadable
// directory counts as 0.
uint64_t entriesOf(const char* directory) {
  std::error_code error;
  uint64_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

uint64_t openDescriptors() {
  // Less the one of the listing itself.
  const uint64_t entries = entriesOf("/proc/self/fd");
  return entries > 0 ? entries - 1 : 0;
}

uint64_t processThreads() {
  return entriesOf("/proc/self/task");
}

// Joins two listings on the socket inode, because the UDP table also holds other processes'
// sockets. Call it while the receiving sockets are open: a closed one is in neither listing, and
// its drops are no longer counted.
uint64_t kernelDrops() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (!link_error && target.rfind("socket:[", 0) == 0) {
      // Cuts off the 8-character prefix and the closing bracket: "socket:[123]" has 12 characters,
      // so 3 are kept, "123".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // header
  uint64_t drops = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; fields >> word;) {
      field.push_back(word);
    }
    // sl local remote st queues tr retrnsmt uid timeout inode ref pointer drops
    if (field.size() >= 13 && inodes.count(field[9]) != 0) {
      drops += std::strtoull(field[12].c_str(), nullptr, 10);
    }
  }
  return drops;
}

Percentiles percentilesOf(std::vector<double> values) {
  Percentiles result;
  if (values.empty()) {
    return result;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double share) {
    // The index is truncated, with no interpolation: for 10 values p99 is at 0.99 * 9 = 8.91, so
    // index 8, the second largest.
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
  };
  result.p50 = at(0.5);
  result.p99 = at(0.99);
  result.p999 = at(0.999);
  return result;
}

void addRevolutions(Trial& trial, const std::vector<uint64_t>& sent,
                    const std::vector<uint64_t>& complete) {
  for (size_t i = 0; i < sent.size(); ++i) {
    const uint64_t got = i < complete.size() ? complete[i] : 0;
    trial.sent += sent[i];
    trial.complete += got;
    // Clamped per lidar, so that a surplus on one cannot hide a loss on another: sent 10 and 10,
    // complete 12 and 7, gives 3 lost, not 1.
    trial.lost += sent[i] > got ? sent[i] - got : 0;
  }
}

void addUsage(Trial& trial, const Usage& before, const Usage& after, double seconds) {
  const double cpu = after.cpu_s - before.cpu_s;
  // For example, 1.5 s of CPU over 3 s is a share of 0.5, and over 300000 datagrams 5000 ns each.
  trial.cpu_share_total = cpu / seconds;
  const auto packets = static_cast<double>(trial.packets);
  trial.cpu_ns_per_datagram = trial.packets > 0 ? cpu * 1e9 / packets : 0;
  trial.user_ns_per_datagram =
      trial.packets > 0 ? (after.user_s - before.user_s) * 1e9 / packets : 0;
  trial.switches_per_datagram =
      trial.packets > 0 ? static_cast<double>(after.switches - before.switches) / packets : 0;
}

}  // namespace fleet
