// Fleet figures: N simulated lidars streaming 30 Hz revolutions in work mode 3
// (90 packets each, 2,700 datagrams/s per lidar) on 127.0.0.1, received
// either by one Device each, built by a DeviceManager from a generated TOML
// file, or by a bare receiver (one epoll thread, N plain sockets) on the same
// traffic in the same run.
//
// The simulators (tavi_lidar_sim, one loop thread each) run in a child
// process, so that getrusage of this process counts the receiving side only.
// Per mode and N: revolutions sent / delivered complete / lost, receiver CPU
// (user + system) per datagram and per lidar, context switches per datagram,
// resident memory per lidar, kernel UDP drops (system-wide counters of
// /proc/net/snmp), and the delay from the scheduled send of a revolution's
// last packet to its callback (p50/p99/p999; includes the simulator's own
// send jitter, the same for every mode).
//
//   fleet_bench [--quick] [--repeats R] [--seconds S] [--lidars 1,8,32]
//               [--modes bare,default,single-read,shared,small-pool,fleet,batched]
//               [--threads K] [--pool-bytes B] [--batch-us U] [--slow-ms M]
//
// Modes: bare (epoll receiver); default (one loop thread per device, 16 MiB
// pool, batched receive); single-read (the same with one datagram per
// system call); shared (transport_threads K); small-pool (receive_pool_bytes
// B); fleet (both); batched (fleet plus receive_batch_us U, all three
// written once at the top of the manager file). --slow-ms makes the frame callback of the first
// device sleep M ms per frame, to show what a slow callback does to the others.
//
// Every socket is on 127.0.0.1; every sending loop is bounded by --seconds.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detail/network_comm/udp_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRpm = 1800;  // 30 Hz
constexpr uint32_t kWorkMode = 3;
constexpr uint32_t kBlocks = 90;
constexpr uint16_t kEnableStreaming = 0x10F;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- pipe helpers (child <-> parent) ----

bool writeAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) {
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
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A revolution's first packet leaves at `start_ns`; its packets are spread
// evenly over the period, so the last leaves (kBlocks - 1) / kBlocks later.
// The scheduled start is the simulator's clock origin plus the revolution's
// timestamp; the origin is recovered as the smallest (observed - timestamp).
struct RevolutionStart {
  uint32_t lidar;
  uint16_t frame_id;
  uint32_t timestamp_us;
  int64_t observed_ns;
};

struct ChildResult {
  uint64_t revolutions = 0;
  uint64_t packets = 0;
  uint64_t overflows = 0;
};

// The simulators' process. Commands from the parent: 'g' stop streaming and
// report; 'q' quit.
struct SimulatorProcess {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::vector<uint16_t> ports;
};

[[noreturn]] void runChild(uint32_t lidars, bool stream_at_once, int in, int out) {
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  std::vector<std::vector<RevolutionStart>> starts(lidars);
  for (uint32_t i = 0; i < lidars; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.bind_ip = "127.0.0.1";
    config.rpm = kRpm;
    config.work_mode = kWorkMode;
    config.streaming = stream_at_once;
    simulators.push_back(std::make_unique<tavi_lidar_sim::LidarSimulator>(config));
    starts[i].reserve(4096);
    auto* list = &starts[i];
    simulators.back()->setRevolutionObserver([list, i](const tavi_lidar_sim::Revolution& rev) {
      if (list->size() < list->capacity()) {
        list->push_back(RevolutionStart{i, rev.frame_id, rev.timestamp, nowNs()});
      }
    });
    simulators.back()->start();
    const uint16_t port = simulators.back()->port();
    writeAll(out, &port, sizeof(port));
  }
  char command = 0;
  while (readAll(in, &command, 1) && command != 'q') {
    if (command == 'g') {
      ChildResult result;
      for (auto& simulator : simulators) {
        simulator->setStreaming(false);
      }
      for (auto& simulator : simulators) {
        const auto counters = simulator->counters();
        result.revolutions += counters.revolutions;
        result.packets += counters.scan_packets;
        result.overflows += counters.send_overflows;
      }
      writeAll(out, &result, sizeof(result));
      uint64_t total = 0;
      for (uint32_t i = 0; i < lidars; ++i) {
        // The observer ran on the simulator's thread; streaming is off now.
        total += starts[i].size();
      }
      writeAll(out, &total, sizeof(total));
      for (uint32_t i = 0; i < lidars; ++i) {
        if (!starts[i].empty()) {
          writeAll(out, starts[i].data(), starts[i].size() * sizeof(RevolutionStart));
        }
      }
    }
  }
  simulators.clear();
  std::_Exit(0);
}

SimulatorProcess spawnSimulators(uint32_t lidars, bool stream_at_once) {
  int down[2];
  int up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    runChild(lidars, stream_at_once, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  SimulatorProcess process{pid, down[1], up[0], {}};
  process.ports.resize(lidars);
  for (uint32_t i = 0; i < lidars; ++i) {
    if (!readAll(process.from_child, &process.ports[i], sizeof(uint16_t))) {
      std::fprintf(stderr, "simulator process failed\n");
      std::exit(1);
    }
  }
  return process;
}

ChildResult stopAndCollect(SimulatorProcess& process, std::vector<RevolutionStart>& starts) {
  ChildResult result;
  const char command = 'g';
  writeAll(process.to_child, &command, 1);
  readAll(process.from_child, &result, sizeof(result));
  uint64_t total = 0;
  readAll(process.from_child, &total, sizeof(total));
  starts.resize(total);
  if (total > 0) {
    readAll(process.from_child, starts.data(), total * sizeof(RevolutionStart));
  }
  return result;
}

void finish(SimulatorProcess& process) {
  const char command = 'q';
  writeAll(process.to_child, &command, 1);
  ::close(process.to_child);
  ::close(process.from_child);
  int status = 0;
  ::waitpid(process.pid, &status, 0);
}

// ---- measurements ----

struct Usage {
  double cpu_s = 0;
  uint64_t switches = 0;
};

Usage usageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  Usage result;
  result.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  result.switches = static_cast<uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
  return result;
}

uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Datagrams the kernel dropped on this process's UDP sockets (the "drops"
// column of /proc/net/udp for the socket inodes among our descriptors).
uint64_t kernelDrops() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (!link_error && target.rfind("socket:[", 0) == 0) {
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

// One frame seen by a receiver.
struct Arrival {
  uint16_t frame_id;
  bool complete;
  int64_t at_ns;
  size_t size = 0;  // library: the frame's bytes
};

struct Trial {
  uint64_t sent = 0;
  uint64_t complete = 0;
  uint64_t lost = 0;
  uint64_t packets = 0;
  double cpu_ns_per_datagram = 0;
  double cpu_share_per_lidar = 0;  // of one core
  double cpu_share_total = 0;
  double switches_per_datagram = 0;
  double rss_mb_per_lidar = 0;
  uint64_t kernel_drops = 0;
  double p50_us = 0;
  double p99_us = 0;
  double p999_us = 0;
  double others_p99_us = 0;  // with --slow-ms: devices other than the slow one
  uint64_t others_lost = 0;
};

double percentile(std::vector<double>& values, double share) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

void latencies(const std::vector<std::vector<Arrival>>& arrivals,
               const std::vector<RevolutionStart>& starts, int64_t period_ns, Trial& trial,
               bool skip_first) {
  std::map<uint32_t, int64_t> origin;
  for (const auto& start : starts) {
    const int64_t candidate = start.observed_ns - int64_t{start.timestamp_us} * 1000;
    auto [entry, inserted] = origin.emplace(start.lidar, candidate);
    if (!inserted) {
      entry->second = std::min(entry->second, candidate);
    }
  }
  std::map<std::pair<uint32_t, uint16_t>, int64_t> start_of;
  for (const auto& start : starts) {
    start_of[{start.lidar, start.frame_id}] =
        origin[start.lidar] + int64_t{start.timestamp_us} * 1000;
  }
  const int64_t last_packet = period_ns * (kBlocks - 1) / kBlocks;
  std::vector<double> all;
  std::vector<double> others;
  for (uint32_t lidar = 0; lidar < arrivals.size(); ++lidar) {
    for (const auto& arrival : arrivals[lidar]) {
      if (!arrival.complete) {
        continue;
      }
      const auto found = start_of.find({lidar, arrival.frame_id});
      if (found == start_of.end()) {
        continue;
      }
      const double us = static_cast<double>(arrival.at_ns - (found->second + last_packet)) / 1e3;
      all.push_back(us);
      if (skip_first && lidar != 0) {
        others.push_back(us);
      }
    }
  }
  trial.p50_us = percentile(all, 0.5);
  trial.p99_us = percentile(all, 0.99);
  trial.p999_us = percentile(all, 0.999);
  trial.others_p99_us = percentile(others, 0.99);
}

struct Options {
  std::vector<uint32_t> lidars{1, 8, 32, 64, 128};
  std::vector<std::string> modes{"bare", "default", "single-read", "fleet"};
  int repeats = 3;
  double seconds = 5;
  uint32_t threads = 1;
  uint64_t pool_bytes = 65536;
  uint32_t batch_us = 1000;
  int slow_ms = 0;
};

void summarise(Trial& trial, const std::vector<std::vector<Arrival>>& arrivals,
               const ChildResult& sent, const Usage& before, const Usage& after, uint32_t lidars,
               double seconds) {
  trial.sent = sent.revolutions;
  trial.packets = sent.packets;
  for (uint32_t lidar = 0; lidar < arrivals.size(); ++lidar) {
    uint64_t complete = 0;
    for (const auto& arrival : arrivals[lidar]) {
      complete += arrival.complete ? 1 : 0;
    }
    trial.complete += complete;
  }
  trial.lost = trial.sent > trial.complete ? trial.sent - trial.complete : 0;
  const double cpu = after.cpu_s - before.cpu_s;
  trial.cpu_share_total = cpu / seconds;
  trial.cpu_share_per_lidar = trial.cpu_share_total / lidars;
  trial.cpu_ns_per_datagram = trial.packets ? cpu * 1e9 / static_cast<double>(trial.packets) : 0;
  trial.switches_per_datagram = trial.packets
                                    ? static_cast<double>(after.switches - before.switches) /
                                          static_cast<double>(trial.packets)
                                    : 0;
}

// ---- bare receiver ----

Trial runBare(uint32_t lidars, const Options& options) {
  SimulatorProcess process = spawnSimulators(lidars, false);
  const uint64_t rss_before = residentBytes();
  const int epoll = epoll_create1(0);
  std::vector<int> sockets(lidars);
  std::vector<std::vector<Arrival>> arrivals(lidars);
  std::vector<std::map<uint16_t, uint32_t>> blocks(lidars);
  const auto request = tavi_lidar_sim::encodeRequest(kEnableStreaming, {0, 0, 0, 1});
  for (uint32_t i = 0; i < lidars; ++i) {
    sockets[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sockets[i], reinterpret_cast<sockaddr*>(&local), sizeof(local));
    int buffer = 4 << 20;  // as the library's channels ask
    ::setsockopt(sockets[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event);
    arrivals[i].reserve(static_cast<size_t>(options.seconds * 40) + 16);
  }
  const uint64_t drops_before = kernelDrops();
  const Usage before = usageNow();
  for (uint32_t i = 0; i < lidars; ++i) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(process.ports[i]);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sockets[i], request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof(peer));
  }
  const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
  std::vector<epoll_event> events(256);
  uint8_t datagram[2048];
  Usage after;
  uint64_t rss_after = 0;
  std::vector<RevolutionStart> starts;
  ChildResult sent;
  // Measures until `end`, then stops the simulators and drains what is in
  // flight for a bounded while.
  bool measuring = true;
  auto drain_end = end;
  while (Clock::now() < drain_end || measuring) {
    if (measuring && Clock::now() >= end) {
      after = usageNow();
      rss_after = residentBytes();
      sent = stopAndCollect(process, starts);
      measuring = false;
      drain_end = Clock::now() + std::chrono::milliseconds(200);
    }
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) {
      const uint32_t i = events[static_cast<size_t>(e)].data.u32;
      while (true) {
        const ssize_t n = ::recv(sockets[i], datagram, sizeof(datagram), 0);
        if (n < 0) {
          break;
        }
        if (n < 40 || datagram[0] != 'T' || datagram[1] != 'Q') {
          continue;  // the acknowledgement
        }
        const uint8_t index = datagram[15];
        const auto frame = static_cast<uint16_t>((datagram[16] << 8) | datagram[17]);
        const uint32_t seen = ++blocks[i][frame];
        if (index == kBlocks) {
          arrivals[i].push_back(Arrival{frame, seen == kBlocks, nowNs(), seen});
          blocks[i].erase(frame);
        }
      }
    }
  }
  Trial trial;
  summarise(trial, arrivals, sent, before, after, lidars, options.seconds);
  trial.kernel_drops = kernelDrops() - drops_before;
  trial.rss_mb_per_lidar =
      static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / 1e6 / lidars;
  latencies(arrivals, starts, 1'000'000'000LL * 60 / kRpm, trial, false);
  for (int fd : sockets) {
    ::close(fd);
  }
  ::close(epoll);
  finish(process);
  return trial;
}

// ---- library ----

std::string managerFile(const SimulatorProcess& process, const std::string& mode,
                        const Options& options) {
  const bool batched = mode == "batched";
  const bool shared = mode == "shared" || mode == "fleet";
  const bool small = mode == "small-pool" || mode == "fleet";
  const std::string path = "/tmp/fleet_bench_" + std::to_string(::getpid()) + ".toml";
  std::ofstream file(path);
  if (batched) {
    file << "transport_threads = " << options.threads
         << "\nreceive_pool_bytes = " << options.pool_bytes
         << "\nreceive_batch_us = " << options.batch_us << "\n\n";
  }
  file << "[logging]\nlog_to_console = false\nlog_to_file = false\n\n";
  for (size_t i = 0; i < process.ports.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "lidar%03zu", i);
    file << "[device." << name << "]\nname = \"" << name << "\"\nmodel = \"single_line\"\n";
    file << "[device." << name << ".network]\nip = \"127.0.0.1\"\nport = " << process.ports[i]
         << "\nprotocol = \"udp\"\n";
    if (shared) {
      file << "transport_threads = " << options.threads << "\n";
    }
    if (small) {
      file << "receive_pool_bytes = " << options.pool_bytes << "\n";
    }
    file << "\n";
  }
  return path;
}

Trial runLibrary(uint32_t lidars, const std::string& mode, const Options& options) {
  tavi_lidar::detail::UDPChannel::setBatchedReceive(mode != "single-read");
  SimulatorProcess process = spawnSimulators(lidars, false);
  malloc_trim(0);
  const uint64_t rss_before = residentBytes();
  const std::string path = managerFile(process, mode, options);
  std::vector<std::vector<Arrival>> arrivals(lidars);
  Trial trial;
  {
    tavi_lidar::DeviceManager manager(path);
    std::remove(path.c_str());
    auto devices = manager.getDevices();
    if (devices.size() != lidars) {
      std::fprintf(stderr, "only %zu of %u devices built\n", devices.size(), lidars);
      std::exit(1);
    }
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enablePointCloudStream(30.0);
    for (auto& list : arrivals) {
      list.reserve(static_cast<size_t>(options.seconds * 40) + 16);
    }
    const uint64_t drops_before = kernelDrops();
    const Usage before = usageNow();
    for (uint32_t i = 0; i < lidars; ++i) {
      auto* list = &arrivals[i];
      const bool slow = options.slow_ms > 0 && i == 0;
      const int slow_ms = options.slow_ms;
      devices[i]->start(streams, [list, slow, slow_ms](std::shared_ptr<tavi_lidar::Frame> frame) {
        const int64_t at = nowNs();
        if (list->size() < list->capacity()) {
          list->push_back(Arrival{frame->frameId(), false, at, frame->size()});
        }
        if (slow) {
          std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const Usage after = usageNow();
    const uint64_t rss_after = residentBytes();
    std::vector<RevolutionStart> starts;
    const ChildResult sent = stopAndCollect(process, starts);
    // Let what is in flight arrive before the callbacks are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + options.slow_ms * 12));
    const uint64_t drops_after = kernelDrops();
    manager.stop();
    // A frame smaller than the largest one seen lacks blocks.
    size_t full_size = 0;
    for (const auto& list : arrivals) {
      for (const auto& arrival : list) {
        full_size = std::max(full_size, arrival.size);
      }
    }
    for (auto& list : arrivals) {
      for (auto& arrival : list) {
        arrival.complete = arrival.size == full_size;
      }
    }
    summarise(trial, arrivals, sent, before, after, lidars, options.seconds);
    trial.kernel_drops = drops_after - drops_before;
    trial.rss_mb_per_lidar =
        static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / 1e6 / lidars;
    latencies(arrivals, starts, 1'000'000'000LL * 60 / kRpm, trial, options.slow_ms > 0);
    if (options.slow_ms > 0) {
      // Revolutions lost by the devices other than the slow one.
      std::vector<uint64_t> per_lidar_sent(lidars, 0);
      for (const auto& start : starts) {
        ++per_lidar_sent[start.lidar];
      }
      for (uint32_t i = 1; i < lidars; ++i) {
        uint64_t complete = 0;
        for (const auto& arrival : arrivals[i]) {
          complete += arrival.complete ? 1 : 0;
        }
        // A revolution started but abandoned at the end counts as sent here.
        trial.others_lost +=
            per_lidar_sent[i] > complete + 1 ? per_lidar_sent[i] - complete - 1 : 0;
      }
    }
  }
  finish(process);
  tavi_lidar::detail::UDPChannel::setBatchedReceive(true);
  return trial;
}

// ---- report ----

struct Range {
  double median;
  double low;
  double high;
};

Range rangeOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return Range{values[values.size() / 2], values.front(), values.back()};
}

std::string show(const std::vector<Trial>& trials, double Trial::*field, double scale,
                 const char* format) {
  std::vector<double> values;
  for (const auto& trial : trials) {
    values.push_back(trial.*field * scale);
  }
  const Range range = rangeOf(values);
  char text[128];
  char low[24];
  char high[24];
  char median[24];
  std::snprintf(median, sizeof(median), format, range.median);
  std::snprintf(low, sizeof(low), format, range.low);
  std::snprintf(high, sizeof(high), format, range.high);
  std::snprintf(text, sizeof(text), "%s (%s-%s)", median, low, high);
  return text;
}

std::string showCount(const std::vector<Trial>& trials, uint64_t Trial::*field) {
  std::vector<double> values;
  for (const auto& trial : trials) {
    values.push_back(static_cast<double>(trial.*field));
  }
  const Range range = rangeOf(values);
  char text[64];
  std::snprintf(text, sizeof(text), "%.0f (%.0f-%.0f)", range.median, range.low, range.high);
  return text;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      options.lidars = {1, 8};
      options.repeats = 1;
      options.seconds = 1.5;
    } else if (arg == "--repeats") {
      options.repeats = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--seconds") {
      options.seconds = std::clamp(std::atof(next().c_str()), 0.5, 60.0);
    } else if (arg == "--lidars") {
      options.lidars.clear();
      for (const auto& part : split(next())) {
        options.lidars.push_back(
            static_cast<uint32_t>(std::clamp(std::atoi(part.c_str()), 1, 256)));
      }
    } else if (arg == "--modes") {
      options.modes = split(next());
    } else if (arg == "--threads") {
      options.threads = static_cast<uint32_t>(std::clamp(std::atoi(next().c_str()), 1, 64));
    } else if (arg == "--pool-bytes") {
      options.pool_bytes = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--batch-us") {
      options.batch_us = static_cast<uint32_t>(std::clamp(std::atoi(next().c_str()), 0, 100000));
    } else if (arg == "--slow-ms") {
      options.slow_ms = std::clamp(std::atoi(next().c_str()), 0, 1000);
    } else {
      std::fprintf(stderr,
                   "usage: fleet_bench [--quick] [--repeats R] [--seconds S] [--lidars 1,8,...]\n"
                   "       [--modes bare,default,single-read,shared,small-pool,fleet,batched]\n"
                   "       [--threads K] [--pool-bytes B] [--batch-us U] [--slow-ms M]\n");
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Large blocks always come from mmap and go back to the system when freed,
  // so that each trial's resident memory is its own (glibc would otherwise
  // raise the threshold after the first free and keep later pools on the
  // heap).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  std::printf("fleet_bench: %.1f s per trial, %d repeat(s), 30 Hz, work mode 3, %u cores\n",
              options.seconds, options.repeats, std::thread::hardware_concurrency());
  std::printf(
      "shared/fleet/batched: transport_threads %u; small-pool/fleet/batched: receive_pool_bytes "
      "%llu; batched: receive_batch_us %u%s\n",
      options.threads, static_cast<unsigned long long>(options.pool_bytes), options.batch_us,
      options.slow_ms > 0 ? "; first device's callback sleeps per frame" : "");
  std::printf("figures: median (min-max) over the repeats\n\n");
  std::printf(
      "%-11s %4s | %6s %8s %6s | %-20s %-20s %-20s | %-18s | %-18s | %5s | %-20s %-20s %-20s",
      "mode", "N", "sent", "complete", "lost", "CPU ns/datagram", "CPU % of core/lidar",
      "CPU % total", "switches/datagram", "RSS MB/lidar", "drops", "latency p50 us", "p99 us",
      "p999 us");
  if (options.slow_ms > 0) {
    std::printf(" | %-20s %s", "others p99 us", "others lost");
  }
  std::printf("\n");
  for (const uint32_t lidars : options.lidars) {
    for (const auto& mode : options.modes) {
      std::vector<Trial> trials;
      for (int r = 0; r < options.repeats; ++r) {
        trials.push_back(mode == "bare" ? runBare(lidars, options)
                                        : runLibrary(lidars, mode, options));
      }
      std::printf(
          "%-11s %4u | %6s %8s %6s | %-20s %-20s %-20s | %-18s | %-18s | %5s | %-20s %-20s %-20s",
          mode.c_str(), lidars, showCount(trials, &Trial::sent).c_str(),
          showCount(trials, &Trial::complete).c_str(), showCount(trials, &Trial::lost).c_str(),
          show(trials, &Trial::cpu_ns_per_datagram, 1, "%.0f").c_str(),
          show(trials, &Trial::cpu_share_per_lidar, 100, "%.2f").c_str(),
          show(trials, &Trial::cpu_share_total, 100, "%.1f").c_str(),
          show(trials, &Trial::switches_per_datagram, 1, "%.3f").c_str(),
          show(trials, &Trial::rss_mb_per_lidar, 1, "%.2f").c_str(),
          showCount(trials, &Trial::kernel_drops).c_str(),
          show(trials, &Trial::p50_us, 1, "%.0f").c_str(),
          show(trials, &Trial::p99_us, 1, "%.0f").c_str(),
          show(trials, &Trial::p999_us, 1, "%.0f").c_str());
      if (options.slow_ms > 0 && mode != "bare") {
        std::printf(" | %-20s %s", show(trials, &Trial::others_p99_us, 1, "%.0f").c_str(),
                    showCount(trials, &Trial::others_lost).c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
