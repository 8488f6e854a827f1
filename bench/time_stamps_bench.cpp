// How exact each time source's acquisition time is, against the simulator's
// true first-ray host time, and what reading the kernel's receive stamps
// costs per datagram.
//
// Accuracy: a simulated lidar at 1800 rpm (30 Hz, 18 blocks) on loopback,
// its clock counting microseconds, running 100 ppm fast and wrapping 5 s
// into each run; one device per time source and scene, the frames of
// `seconds` after a warm-up of 2 s. Scenes: quiet; busy (the frame callback
// keeps the receiving thread busy 20 ms of every 33); loaded (a busy thread
// per CPU, so the receiving and the simulator's sending threads share their
// cores with it); hogged (the receiving thread pinned to the first CPU the
// program may use, a busy thread pinned beside it, the simulator's sending
// thread on the second CPU: the receiving thread's CPU kept busy, the sender
// on time); a reboot
// of the simulator half-way (same port; the device's recovery switches the
// stream on again and the clock model learns the new counter).
//
// Cost: one private-loop UDP channel receiving bursts of 1200-byte datagrams
// from a loopback sender, its loop thread's CPU time per datagram with the
// kernel's receive stamps and without (each read then takes one clock read
// per batch), the least of 9 runs each, interleaved.
//
//   time_stamps_bench [seconds per run, default 20] [scenes, e.g. quiet,busy]
//                     [the simulator's send spin in us, default its own]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/polled_udp_channel.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::LidarTimeSource;

// The simulator's send spin (SimulatorConfig::send_spin_us), when given.
int send_spin_us = -1;

tavi_lidar_sim::SimulatorConfig lidarClock(uint16_t port) {
  tavi_lidar_sim::SimulatorConfig config;
  if (send_spin_us >= 0) {
    config.send_spin_us = static_cast<uint32_t>(send_spin_us);
  }
  config.port = port;
  config.rpm = 1800;
  config.clock.tick_ns = 1000;
  config.clock.start = 0xFFFFFFFFU - 5'000'000;
  config.clock.drift_ppm = 100.0;
  return config;
}

struct Figures {
  double bias_us = 0.0;  // median of the signed error (acquisition - first ray)
  double p50_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
  size_t frames = 0;
};

Figures figuresOf(std::vector<double> errors_us) {
  Figures figures;
  figures.frames = errors_us.size();
  if (errors_us.empty()) {
    return figures;
  }
  std::vector<double> signed_us = errors_us;
  std::nth_element(signed_us.begin(),
                   signed_us.begin() + static_cast<std::ptrdiff_t>(signed_us.size() / 2),
                   signed_us.end());
  figures.bias_us = signed_us[signed_us.size() / 2];
  for (double& error : errors_us) {
    error = std::fabs(error);
  }
  std::sort(errors_us.begin(), errors_us.end());
  const auto at = [&](double share) {
    return errors_us[std::min(errors_us.size() - 1,
                              static_cast<size_t>(share * static_cast<double>(errors_us.size())))];
  };
  figures.p50_us = at(0.5);
  figures.p99_us = at(0.99);
  figures.max_us = errors_us.back();
  return figures;
}

// The CPUs this program may run on.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(static_cast<int>(cpu));
      }
    }
  }
  return cpus;
}

// Pins the calling thread to `cpu`.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<size_t>(cpu), &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Busy threads until destroyed: one per CPU, or one pinned to `cpu`.
class Hog {
 public:
  explicit Hog(int cpu = -1) {
    const unsigned count = cpu >= 0 ? 1U : std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, cpu] {
        if (cpu >= 0) {
          pinTo(cpu);
        }
        volatile uint64_t sink = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 10000; ++k) {
            sink = sink + static_cast<uint64_t>(k);
          }
        }
      });
    }
  }
  ~Hog() {
    stop_ = true;
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  Hog(const Hog&) = delete;
  Hog& operator=(const Hog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

enum class Scene { kQuiet, kBusyReceiver, kLoaded, kHogged, kReboot };

Figures measure(LidarTimeSource source, Scene scene, int seconds) {
  std::mutex mutex;
  std::map<uint16_t, int64_t> truth;  // frame id -> first ray, of the simulator running now
  std::vector<double> errors_us;
  bool counting = false;
  // Hogged: the receiving thread on the first allowed CPU, the simulator's
  // on the second (each pins itself on its first call here).
  const std::vector<int> cpus = allowedCpus();
  const int receiver_cpu = scene == Scene::kHogged && !cpus.empty() ? cpus.front() : -1;
  const int sender_cpu = scene == Scene::kHogged && cpus.size() > 1 ? cpus[1] : -1;
  const auto observe = [&](tavi_lidar_sim::LidarSimulator& simulator) {
    simulator.setRevolutionObserver(
        [&, pinned = false](const tavi_lidar_sim::Revolution& revolution) mutable {
          if (!pinned && sender_cpu >= 0) {
            pinTo(sender_cpu);
          }
          pinned = true;
          std::lock_guard<std::mutex> lock(mutex);
          truth[revolution.frame_id] = revolution.first_ray_ns;
        });
  };
  auto simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(lidarClock(0));
  simulator->start();
  const uint16_t port = simulator->port();
  observe(*simulator);

  auto config = tavi_lidar::DeviceConfigBuilder()
                    .setDeviceName("bench")
                    .setType("single_line")
                    .setProtocolType("udp")
                    .setIP("127.0.0.1")
                    .setPort(port)
                    .setLoggerConfigJsonString(R"({"log_to_file": false, "log_to_console": false})")
                    .setTimeSource(source)
                    .build();
  auto params = config->getParams();
  if (scene == Scene::kReboot) {
    params.enable_heartbeat = true;
    params.heartbeat_interval_ms = 100;
    params.recover_connection = true;
    params.stream_silence_ms = 300;
  }
  config->setParams(params);
  auto device = tavi_lidar::DeviceFactory::create(config);
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
  device->start(
      streams, [&, pinned = false](const std::shared_ptr<tavi_lidar::Frame>& frame) mutable {
        if (!pinned && receiver_cpu >= 0) {
          pinTo(receiver_cpu);  // the frame callback runs on the receiving thread
        }
        pinned = true;
        if (scene == Scene::kBusyReceiver) {
          // The receiving thread busy for 20 of every 33 ms: the packets of
          // the next revolution wait in the socket meanwhile.
          const auto until = std::chrono::steady_clock::now() + 20ms;
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = truth.find(frame->frameId());
        if (!counting || found == truth.end()) {
          return;
        }
        errors_us.push_back(static_cast<double>(frame->acquisitionTime().count() - found->second) /
                            1e3);
      });
  std::this_thread::sleep_for(2s);  // warm-up: the clock model learns
  {
    std::lock_guard<std::mutex> lock(mutex);
    counting = true;
  }
  std::unique_ptr<Hog> hog;
  if (scene == Scene::kLoaded) {
    hog = std::make_unique<Hog>();
  } else if (scene == Scene::kHogged) {
    hog = std::make_unique<Hog>(receiver_cpu);
  }
  if (scene == Scene::kReboot) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
    simulator.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      truth.clear();  // the new simulator counts frame ids from 0 again
    }
    simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(lidarClock(port));
    observe(*simulator);
    simulator->start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds - seconds / 2));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  hog.reset();
  device->stop();
  device.reset();
  simulator.reset();
  std::lock_guard<std::mutex> lock(mutex);
  return figuresOf(errors_us);
}

int64_t threadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The loop thread's CPU ns per datagram.
double receiveCost(bool stamps) {
  constexpr size_t kDatagrams = 200'000;
  constexpr size_t kBurst = 64;
  tavi_lidar::detail::PolledUDPChannel::setKernelReceiveStamps(stamps);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sender, reinterpret_cast<const sockaddr*>(&self), sizeof(self));
  socklen_t length = sizeof(self);
  ::getsockname(sender, reinterpret_cast<sockaddr*>(&self), &length);

  std::atomic<size_t> received{0};
  int64_t first_cpu = 0;
  int64_t last_cpu = 0;
  int64_t stamped = 0;
  {
    tavi_lidar::detail::NetworkComm comm(tavi_lidar::LidarProtocolType::UDP);
    comm.createSingleChannel("127.0.0.1", ntohs(self.sin_port));
    comm.setOnDataCallback([&](const uint8_t*, size_t) {
      const size_t count = received.load(std::memory_order_relaxed);
      if (count == 0) {
        first_cpu = threadCpuNs();
      }
      stamped += tavi_lidar::detail::Channel::receiveTime() != 0 ? 1 : 0;
      if (count + 1 == kDatagrams) {
        last_cpu = threadCpuNs();
      }
      received.store(count + 1, std::memory_order_release);
    });
    comm.runLoop();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(comm.getSingleChannelInfo()->local_port);
    std::vector<uint8_t> datagram(1200, 0x5A);
    for (size_t sent = 0; sent < kDatagrams;) {
      for (size_t i = 0; i < kBurst && sent < kDatagrams; ++i, ++sent) {
        ::sendto(sender, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target), sizeof(target));
      }
      // Never more than a few bursts in the socket: nothing is dropped.
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (received.load(std::memory_order_acquire) + 4 * kBurst < sent &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (received.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ::close(sender);
  tavi_lidar::detail::PolledUDPChannel::setKernelReceiveStamps(true);
  if (received.load() < kDatagrams) {
    std::fprintf(stderr, "only %zu of %zu datagrams arrived\n", received.load(), kDatagrams);
    return 0.0;
  }
  return static_cast<double>(last_cpu - first_cpu) / static_cast<double>(kDatagrams - 1);
}

// The least of the runs: what the work costs, without the machine's other load.
double least(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
  spdlog::set_level(spdlog::level::off);
  std::printf(
      "acquisition time against the first ray in microseconds, %d s a run: bias is the median of\n"
      "acquisition - first ray, p50/p99/max of its absolute value\n",
      seconds);
  std::printf("%-8s %-13s %8s %10s %10s %10s %10s\n", "scene", "source", "frames", "bias", "p50",
              "p99", "max");
  const struct {
    const char* name;
    Scene scene;
  } scenes[] = {{"quiet", Scene::kQuiet},
                {"busy", Scene::kBusyReceiver},
                {"loaded", Scene::kLoaded},
                {"hogged", Scene::kHogged},
                {"reboot", Scene::kReboot}};
  const std::string only = argc > 2 ? argv[2] : "";
  if (argc > 3) {
    send_spin_us = std::clamp(std::atoi(argv[3]), 0, 1000);
    std::printf("the simulator's send spin: %d us\n", send_spin_us);
  }
  for (const auto& scene : scenes) {
    if (!only.empty() && only.find(scene.name) == std::string::npos) {
      continue;
    }
    for (const auto source :
         {LidarTimeSource::LIDAR_CLOCK, LidarTimeSource::RECEIVE_TIME, LidarTimeSource::HOST}) {
      const Figures f = measure(source, scene.scene, seconds);
      std::printf("%-8s %-13s %8zu %10.1f %10.1f %10.1f %10.1f\n", scene.name,
                  tavi_lidar::timeSourceName(source).c_str(), f.frames, f.bias_us, f.p50_us,
                  f.p99_us, f.max_us);
      std::fflush(stdout);
    }
  }
  std::vector<double> with;
  std::vector<double> without;
  if (!only.empty() && only.find("cost") == std::string::npos) {
    return 0;
  }
  for (int run = 0; run < 9; ++run) {
    with.push_back(receiveCost(true));
    without.push_back(receiveCost(false));
  }
  const double on = least(with);
  const double off = least(without);
  std::printf("\nloop thread CPU per 1200-byte datagram (least of 9 x 200000)\n");
  std::printf("  kernel receive stamps    %7.1f ns\n", on);
  std::printf("  time of the read only    %7.1f ns\n", off);
  std::printf("  cost of the stamps       %+7.1f ns (%+.1f %%)\n", on - off,
              off > 0 ? (on - off) / off * 100.0 : 0.0);
  return 0;
}
