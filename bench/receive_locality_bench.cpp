// What one datagram costs the shared transport's receive path in
// instructions and cache misses, with many devices served one after another.
//
// N single-line devices on one shared transport thread (transport_threads =
// 1, or the batched form: receive_batch_us = 1000 as well), each against a
// simulator of this process on 127.0.0.1 that answers the devices' commands
// and streams nothing itself. The benchmark streams on the simulators'
// behalf, in rounds: one scan packet to every device in turn (90 packets of
// 40 points per revolution, work mode 3), then a pause long enough for the
// transport thread to read the round, so that every wake finds about one
// datagram per socket and reads the devices one after another, as a large
// fleet at 30 Hz does.
//
// Meant to run under callgrind with its cache simulation:
//
//   valgrind --tool=callgrind --cache-sim=yes --separate-threads=yes
//       build/bench/receive_locality_bench --lidars 128
//
// The counters are zeroed after the warm-up revolutions and dumped after the
// measured ones (callgrind's client requests, where the header is
// installed), so the transport thread's dump ("measured") holds only the
// measured datagrams; the program prints how many. Without valgrind it
// prints the wall time per datagram, which says little (the pauses dominate).
//
// Sends go only to the devices' own sockets on 127.0.0.1.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/manager_file.h"
#include "refused_settings.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TAVI_BENCH_ZERO_COUNTS() CALLGRIND_ZERO_STATS
#define TAVI_BENCH_DUMP_COUNTS(name) CALLGRIND_DUMP_STATS_AT(name)
#define TAVI_BENCH_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define TAVI_BENCH_ZERO_COUNTS()
#define TAVI_BENCH_DUMP_COUNTS(name)
#define TAVI_BENCH_UNDER_VALGRIND() false
#endif

namespace {

constexpr uint32_t kRpm = 1800;
constexpr uint32_t kWorkMode = 3;
constexpr uint8_t kBlocks = 90;
constexpr size_t kPointsPerBlock = 40;
constexpr size_t kSendBatch = 64;

struct Options {
  uint32_t lidars = 32;
  uint32_t warmup_revolutions = 1;
  uint32_t revolutions = 2;
  bool batched = false;
  // Pause after each round, per device in it (µs); scaled up under valgrind.
  double gap_us_per_lidar = 2.0;
};

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--lidars N] [--revolutions R] [--warmup R] [--batched] "
               "[--gap-us-per-lidar US]\n",
               program);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage(argv[0]);
      }
      return argv[++i];
    };
    if (arg == "--lidars") {
      options.lidars = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    } else if (arg == "--revolutions") {
      options.revolutions = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    } else if (arg == "--warmup") {
      options.warmup_revolutions = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
    } else if (arg == "--batched") {
      options.batched = true;
    } else if (arg == "--gap-us-per-lidar") {
      options.gap_us_per_lidar = std::strtod(next(), nullptr);
    } else {
      usage(argv[0]);
    }
  }
  if (options.lidars == 0 || options.lidars > 1024 || options.revolutions == 0) {
    usage(argv[0]);
  }
  return options;
}

// One revolution's packets, frame id `frame`.
std::vector<std::vector<uint8_t>> revolutionPackets(uint16_t frame) {
  std::vector<uint16_t> ranges(kPointsPerBlock);
  std::vector<uint16_t> intensities(kPointsPerBlock);
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t block = 1; block <= kBlocks; ++block) {
    for (size_t p = 0; p < kPointsPerBlock; ++p) {
      ranges[p] = static_cast<uint16_t>(1000U + block * 7U + p);
      intensities[p] = static_cast<uint16_t>(block + p);
    }
    tavi_lidar_sim::ScanBlock scan;
    scan.start_angle = static_cast<uint16_t>((block - 1) * 400);
    scan.end_angle = static_cast<uint16_t>(block * 400 - 10);
    scan.angle_resolution = 100;
    scan.block_count = kBlocks;
    scan.block_index = block;
    scan.frame_id = frame;
    scan.timestamp = 1000U * frame + block;
    scan.rpm = kRpm;
    scan.raw_ranges = ranges.data();
    scan.intensities = intensities.data();
    scan.point_count = kPointsPerBlock;
    packets.push_back(tavi_lidar_sim::encodeScanPacket(scan));
  }
  return packets;
}

void sleepMicroseconds(double us) {
  const auto ns = static_cast<long>(us * 1000.0);
  timespec pause{ns / 1'000'000'000L, ns % 1'000'000'000L};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const bool valgrind = TAVI_BENCH_UNDER_VALGRIND();
  // Under valgrind a datagram costs some hundred times more.
  const double gap_us = options.gap_us_per_lidar * options.lidars * (valgrind ? 250.0 : 1.0);

  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  std::vector<uint16_t> ports;
  for (uint32_t i = 0; i < options.lidars; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.bind_ip = "127.0.0.1";
    config.rpm = kRpm;
    config.work_mode = kWorkMode;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulators.push_back(std::make_unique<tavi_lidar_sim::LidarSimulator>(config));
    simulators.back()->start();
    ports.push_back(simulators.back()->port());
  }

  const std::string path = fleet::writeManagerFile("receive_locality_bench", ports,
                                                   options.batched ? "batched" : "shared", {});
  std::optional<tavi_lidar::DeviceManager> manager;
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  bench_support::readSettingsOrExit("the fleet's manager file", [&] {
    manager.emplace(path);
    std::remove(path.c_str());
    for (uint32_t i = 0; i < options.lidars; ++i) {
      auto device = manager->getDevice(fleet::deviceName(i));
      if (!device) {
        throw std::runtime_error("device " + fleet::deviceName(i) + " was not built");
      }
      devices.push_back(std::move(device));
    }
  });

  std::atomic<uint64_t> frames{0};
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enablePointCloudStream(30.0);
  for (auto& device : devices) {
    if (device->start(streams, [&frames](std::shared_ptr<tavi_lidar::Frame>) {
          frames.fetch_add(1, std::memory_order_relaxed);
        }) != 0) {
      std::fprintf(stderr, "error: a device refused its stream\n");
      return 1;
    }
  }

  // Every device's receiving socket, as its simulator saw it ask to stream.
  std::vector<sockaddr_in> clients(options.lidars);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(valgrind ? 600 : 30);
  for (uint32_t i = 0; i < options.lidars; ++i) {
    for (;;) {
      const auto client = simulators[i]->scanClient();
      if (simulators[i]->streaming() && client) {
        if ((client->ipv4 >> 24) != 127) {
          std::fprintf(stderr, "error: lidar %u's client is not on the loopback network\n", i);
          return 1;
        }
        clients[i].sin_family = AF_INET;
        clients[i].sin_addr.s_addr = htonl(client->ipv4);
        clients[i].sin_port = htons(client->port);
        break;
      }
      if (std::chrono::steady_clock::now() > bound) {
        std::fprintf(stderr, "error: lidar %u was not asked to stream\n", i);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sender < 0 || ::bind(sender, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("sender socket");
    return 1;
  }
  int send_buffer = 4 << 20;
  ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));

  const uint32_t total_revolutions = options.warmup_revolutions + options.revolutions;
  std::vector<std::vector<std::vector<uint8_t>>> scene;
  for (uint32_t r = 0; r < total_revolutions; ++r) {
    scene.push_back(revolutionPackets(static_cast<uint16_t>(r + 1)));
  }
  // Requests for one round, aimed once; only the payload changes per round.
  std::vector<mmsghdr> messages(options.lidars);
  std::vector<iovec> vectors(options.lidars);
  for (uint32_t i = 0; i < options.lidars; ++i) {
    messages[i].msg_hdr.msg_name = &clients[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }

  const auto wait_for_frames = [&](uint64_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(valgrind ? 600 : 10);
    while (frames.load(std::memory_order_relaxed) < expected &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return frames.load(std::memory_order_relaxed) >= expected;
  };

  uint64_t sent = 0;
  uint64_t measured = 0;
  std::chrono::steady_clock::time_point measure_start;
  for (uint32_t r = 0; r < total_revolutions; ++r) {
    if (r == options.warmup_revolutions) {
      // Everything of the warm-up has been read (its last frames arrived).
      if (!wait_for_frames(uint64_t{options.lidars} * r)) {
        std::fprintf(stderr, "error: the warm-up's frames did not all arrive\n");
        return 1;
      }
      TAVI_BENCH_ZERO_COUNTS();
      measure_start = std::chrono::steady_clock::now();
    }
    for (uint8_t block = 0; block < kBlocks; ++block) {
      const auto& packet = scene[r][block];
      for (uint32_t i = 0; i < options.lidars; ++i) {
        vectors[i].iov_base = const_cast<uint8_t*>(packet.data());
        vectors[i].iov_len = packet.size();
      }
      for (uint32_t at = 0; at < options.lidars;) {
        const auto count =
            static_cast<unsigned int>(std::min<size_t>(kSendBatch, options.lidars - at));
        const int done = ::sendmmsg(sender, messages.data() + at, count, 0);
        if (done <= 0) {
          std::perror("sendmmsg");
          return 1;
        }
        at += static_cast<uint32_t>(done);
        sent += static_cast<uint64_t>(done);
        if (r >= options.warmup_revolutions) {
          measured += static_cast<uint64_t>(done);
        }
      }
      sleepMicroseconds(gap_us);
    }
  }
  const bool complete = wait_for_frames(uint64_t{options.lidars} * total_revolutions);
  const auto elapsed = std::chrono::steady_clock::now() - measure_start;
  TAVI_BENCH_DUMP_COUNTS("measured");

  std::printf("lidars %u, %s, datagrams sent %llu, measured %llu, frames %llu of %llu%s\n",
              options.lidars, options.batched ? "batched" : "shared",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(measured),
              static_cast<unsigned long long>(frames.load()),
              static_cast<unsigned long long>(uint64_t{options.lidars} * total_revolutions),
              complete ? "" : " (incomplete)");
  if (!valgrind) {
    std::printf(
        "wall ns per measured datagram (pauses included): %.0f\n",
        std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(measured));
  }
  for (auto& device : devices) {
    device->stop();
  }
  devices.clear();
  manager.reset();
  ::close(sender);
  for (auto& simulator : simulators) {
    simulator->stop();
  }
  return complete ? 0 : 1;
}
