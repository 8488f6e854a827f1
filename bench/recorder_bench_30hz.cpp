// A recording at 30 Hz: a device streams from the simulator on 127.0.0.1
// (3600 points per revolution) into a Recorder for a fixed time. Prints the
// CPU share of the recorder's writer thread (CPU time over wall time) and of
// the device's transport thread beside it, the messages written and the file
// size. Usage: recorder_bench_30hz [seconds] (default 10).
#include <spdlog/spdlog.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace tavi_lidar;
namespace fs = std::filesystem;

// Linux lists each thread of the process as a numeric directory here, so two snapshots taken
// around a start call differ by the threads that call created. main() finds the transport and
// writer threads this way.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

// User plus system time of one thread of this process, in seconds.
double threadCpuSeconds(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the thread name in parentheses, which may itself hold spaces or ')'.
  // Cutting after the last ')' and the space behind it makes the first token field 3, hence the
  // loop's start at 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Both counters are in clock ticks: at 100 ticks per second, utime 12 and stime 8 give 0.20 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, which the lower bound turns into 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  spdlog::set_level(spdlog::level::warn);
  tavi_lidar_sim::SimulatorConfig config;  // 127.0.0.1, a free port
  tavi_lidar_sim::LidarSimulator simulator(config);
  simulator.start();

  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                 "127.0.0.1", simulator.port());
  auto device_config =
      std::make_shared<DeviceConfig>("bench", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  device_config->setNetworkConfig(network);
  // Taken once the simulator runs, so that its threads are not mistaken for the device's.
  const auto before_device = threadIds();
  auto device = DeviceFactory::create(device_config);
  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 30.0);
  if (device->start(streams, {}) != 0) {
    std::fprintf(stderr, "could not start streaming\n");
    return 1;
  }
  const auto with_device = threadIds();

  const std::string path =
      (fs::temp_directory_path() / ("tavi_recorder_30hz_" + std::to_string(::getpid()) + ".mcap"))
          .string();
  // The device is already streaming, so the revolutions sent up to here are subtracted later.
  const uint64_t revolutions_before = simulator.counters().revolutions;
  double writer_cpu = 0.0;
  double transport_cpu_start = 0.0;
  double transport_cpu = 0.0;
  // 0 means not found; the CPU figure then stays 0.
  int transport_tid = 0;
  for (int tid : with_device) {
    if (before_device.count(tid) == 0) {
      transport_tid = tid;  // the device's only thread without heartbeat
    }
  }
  const auto start = std::chrono::steady_clock::now();
  double wall = 0.0;
  {
    Recorder recorder(device, path);
    recorder.start();
    int writer_tid = 0;
    for (int tid : threadIds()) {
      if (with_device.count(tid) == 0) {
        writer_tid = tid;
      }
    }
    // The transport thread has been working since device->start(), so it needs a starting value.
    // The writer is new, so its total is its share of this run.
    transport_cpu_start = transport_tid != 0 ? threadCpuSeconds(transport_tid) : 0.0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read while the recorder is still in scope, as its thread must exist for this.
    writer_cpu = writer_tid != 0 ? threadCpuSeconds(writer_tid) : 0.0;
    transport_cpu =
        transport_tid != 0 ? threadCpuSeconds(transport_tid) - transport_cpu_start : 0.0;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  device->stop();
  const uint64_t revolutions = simulator.counters().revolutions - revolutions_before;
  const auto size = fs::file_size(path);
  fs::remove(path);

  std::printf("recording at 30 Hz for %.1f s: %llu revolutions sent, file %.1f MB (%.2f MB/s)\n",
              wall, static_cast<unsigned long long>(revolutions), static_cast<double>(size) / 1e6,
              static_cast<double>(size) / 1e6 / wall);
  // For example, 0.15 s of CPU over 10 s of wall time prints 1.50 %.
  std::printf("writer thread CPU: %.3f s = %.2f %% of one core\n", writer_cpu,
              100.0 * writer_cpu / wall);
  std::printf("transport thread CPU: %.3f s = %.2f %% of one core\n", transport_cpu,
              100.0 * transport_cpu / wall);
  return 0;
}
