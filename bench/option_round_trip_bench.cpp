// One option round trip (typed getter) on loopback against the in-process
// simulator: median and 99th percentile latency, and exchanges per second
// from one thread. Prints its figures; bounded in count.
#include <spdlog/spdlog.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  using Clock = std::chrono::steady_clock;
  // At least 100 rounds are run: an argument of 10, or text that atoi reads as 0, becomes 100.
  const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  spdlog::set_level(spdlog::level::warn);  // the option path logs one info line per read
  tavi_lidar_sim::SimulatorConfig sim_config;
  sim_config.pacing = tavi_lidar_sim::Pacing::kManual;

  for (auto protocol : {LidarProtocolType::UDP, LidarProtocolType::TCP}) {
    tavi_lidar_sim::SimulatorConfig config = sim_config;
    config.transport = protocol == LidarProtocolType::TCP ? tavi_lidar_sim::Transport::kTcp
                                                          : tavi_lidar_sim::Transport::kUdp;
    tavi_lidar_sim::LidarSimulator lidar(config);
    // Started before its port goes into the network configuration and before the device is
    // created.
    lidar.start();
    auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, protocol, "127.0.0.1",
                                                   lidar.port());
    auto device_config = std::make_shared<DeviceConfig>("bench", LidarType::SINGLE_LINE, protocol);
    device_config->setNetworkConfig(network);
    auto device = DeviceFactory::create(device_config);

    std::vector<double> micros;
    // Reserved up front so that no push_back reallocates while the exchanges are timed.
    micros.reserve(static_cast<size_t>(rounds));
    const auto begin = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      const int speed = device->getIntOption(LidarOption::SCAN_SPEED);
      const auto t1 = Clock::now();
      // A wrong value stops the benchmark with status 1, so only reads that returned 900 enter the
      // figures.
      if (speed != 900) {
        std::fprintf(stderr, "unexpected scan speed %d\n", speed);
        return 1;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Covers the whole loop, including the clock reads and the bookkeeping, so exchanges per
    // second come out slightly below the inverse of the mean latency.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(micros.begin(), micros.end());
    // The percentiles are indexes into the sorted times: with 20000 rounds, 10000 for the median
    // and 19800 for p99; with 100 rounds p99 is index 99, the slowest exchange.
    std::printf("%s getIntOption(SCAN_SPEED) x %d: median %.1f us, p99 %.1f us, %.0f exchanges/s\n",
                protocol == LidarProtocolType::TCP ? "TCP" : "UDP", rounds,
                micros[micros.size() / 2], micros[micros.size() * 99 / 100], rounds / seconds);
  }
  return 0;
}
