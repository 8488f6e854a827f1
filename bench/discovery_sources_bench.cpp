// Memory a device manager keeps for the sources discovery hears from, when a
// flood of answers from distinct (spoofed) source addresses arrives.
//
// Inside a network namespace made here (only a loopback interface: nothing
// can leave it; root or user namespaces needed), a manager watches for
// lidars, and a sender binds one UDP socket after another to distinct
// 127.x.y.z addresses and sends from each a valid lidar answer and,
// optionally, a malformed datagram to the discovery port. Figures: heap in
// use (glibc's count of allocated bytes) and resident memory before the
// flood, right after it, and once every source has been silent longer than
// the departure rule and the line limit; arrivals and departures reported to the host.
//
//   discovery_sources_bench [--sources N] [--rate R] [--no-malformed]
//
//   --sources   distinct source addresses (default 200000)
//   --rate      datagram pairs sent per second (default 20000)
//
// The library's own lines (one per arrival, departure and malformed
// datagram) go to /dev/null while the flood runs; the figures are printed at
// the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/log_message.h>
#include <tavi_lidar_sim/mdns_wire.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "refused_settings.h"
#include "support/network_namespace.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Memory {
  size_t heap = 0;  // bytes allocated and not freed (one arena: see main)
  size_t rss = 0;   // resident set, bytes
};

Memory measure() {
  malloc_trim(0);
  Memory memory;
  memory.heap = mallinfo2().uordblks;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      memory.rss = std::stoul(line.substr(6)) * 1024;
    }
  }
  return memory;
}

double mib(size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The i-th source: 127.0.1.0 onwards (127.0.0.1 is the manager's own).
in_addr source(size_t i) {
  const size_t n = i + 256;
  in_addr address{};
  address.s_addr = htonl(static_cast<uint32_t>(0x7F000000u | (n & 0xFFFFFF)));
  return address;
}

struct Options {
  size_t sources = 200000;
  double rate = 20000;
  bool malformed = true;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sources" && i + 1 < argc) {
      options.sources = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--rate" && i + 1 < argc) {
      options.rate = std::strtod(argv[++i], nullptr);
    } else if (arg == "--no-malformed") {
      options.malformed = false;
    } else {
      std::fprintf(stderr, "usage: %s [--sources N] [--rate R] [--no-malformed]\n", argv[0]);
      std::exit(2);
    }
  }
  return options;
}

// Sends, from each source, one lidar answer and (optionally) a datagram too
// short for a header, at `rate` pairs per second. Returns the sends that
// failed.
size_t flood(const Options& options) {
  const std::vector<uint8_t> answer =
      tavi_lidar_sim::buildMdnsAnswer(0, "TQ410SIM0001", "tq410", 2368, 0x7F000001);
  const std::vector<uint8_t> too_short(11, 0);
  sockaddr_in discovery{};
  discovery.sin_family = AF_INET;
  discovery.sin_port = htons(5353);
  discovery.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t failed = 0;
  const auto begin = Clock::now();
  for (size_t i = 0; i < options.sources; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = source(i);
    auto send = [&](const std::vector<uint8_t>& bytes) {
      if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&discovery),
                   sizeof(discovery)) < 0) {
        ++failed;
      }
    };
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ++failed;
    } else {
      send(answer);
      if (options.malformed) {
        send(too_short);
      }
    }
    if (fd >= 0) {
      ::close(fd);
    }
    const auto due =
        begin + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(i + 1) / options.rate));
    std::this_thread::sleep_until(due);
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  // One arena: glibc's count of allocated bytes covers the main arena only,
  // and the sightings are allocated on discovery's loop thread.
  mallopt(M_ARENA_MAX, 1);
  const Options options = parse(argc, argv);
  // Console at warning level, no log file: the manager's info lines (two per
  // departure) would otherwise dominate the run.
  const std::string config_path =
      "/tmp/discovery_sources_bench_" + std::to_string(::getpid()) + ".toml";
  std::ofstream(config_path) << "[logging]\nlog_to_file = false\nconsole_log_level = \"warning\"\n";

  std::atomic<size_t> arrivals{0};
  std::atomic<size_t> departures{0};
  std::atomic<size_t> warnings{0};
  std::string first_warning;
  Memory before;
  Memory flooded;
  Memory settled;
  size_t failed = 0;
  double seconds = 0;

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    std::optional<tavi_lidar::DeviceManager> built;
    bench_support::readSettingsOrExit("the benchmark's manager file",
                                      [&] { built.emplace(config_path); });
    tavi_lidar::DeviceManager& manager = *built;
    manager.setLogCallback([&](const tavi_lidar::LogMessage& message) {
      if (message.level == 3 && warnings++ == 0) {
        first_warning = message.message;
      }
    });
    before = measure();
    std::fflush(stdout);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    manager.setOnDeviceChangedCallback(
        [&](const std::string&, const unsigned short&) { ++arrivals; },
        [&](const std::string&, const unsigned short&) { ++departures; });
    // Discovery binds and joins before the first datagram leaves.
    std::this_thread::sleep_for(300ms);
    const auto begin = Clock::now();
    failed = flood(options);
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(200ms);
    flooded = measure();
    // Three seconds make a lidar gone, and the checker looks once a second;
    // the line limit of a sender lasts five, and discovery forgets quiet
    // senders once a second.
    std::this_thread::sleep_for(7000ms);
    settled = measure();
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
  });
  ::close(null);
  std::remove(config_path.c_str());
  if (!skip.empty()) {
    std::fprintf(stderr, "cannot make a network namespace: %s\n", skip.c_str());
    return 1;
  }
  std::printf("sources %zu (%s), sent in %.1f s, failed sends %zu\n", options.sources,
              options.malformed ? "an answer and a malformed datagram each" : "an answer each",
              seconds, failed);
  std::printf("arrivals reported %zu, departures reported %zu, warning lines %zu%s%s\n",
              arrivals.load(), departures.load(), warnings.load(),
              first_warning.empty() ? "" : ": ", first_warning.c_str());
  std::printf("%-34s %12s %12s\n", "", "heap MiB", "RSS MiB");
  std::printf("%-34s %12.2f %12.2f\n", "before the flood", mib(before.heap), mib(before.rss));
  std::printf("%-34s %12.2f %12.2f\n", "right after it", mib(flooded.heap), mib(flooded.rss));
  std::printf("%-34s %12.2f %12.2f\n", "7 s later (every source gone)", mib(settled.heap),
              mib(settled.rss));
  auto grown = [](size_t later, size_t earlier) {
    return (static_cast<double>(later) - static_cast<double>(earlier)) / (1024.0 * 1024.0);
  };
  std::printf("%-34s %12.2f %12.2f\n", "retained (7 s later - before)",
              grown(settled.heap, before.heap), grown(settled.rss, before.rss));
  return 0;
}
