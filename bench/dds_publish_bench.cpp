// N lidars at 30 Hz through DdsPublisher to a subscriber in another process,
// every participant on loopback only (multicast off, unicast to 127.0.0.1).
// The simulators (3600 points per revolution) and devices run in this
// process; the subscriber is the tests' dds_test_subscriber.
//
// Prints per N: CPU per revolution of the publishing side (the threads the
// publishers and the DDS library started, over the revolutions published),
// end-to-end latency from the frame's delivery by the device to the sample
// taken by the subscriber (p50, p99), and revolutions lost (delivered by the
// devices, never taken by the subscriber).
//
// Usage: dds_publish_bench [seconds per N] [N ...] (default 4 s; 1 8 32).
#include <spdlog/spdlog.h>
#include <tavi_lidar/dds_publisher.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dds/child_process.h"
#include "dds/dds_test_network.h"
#include "support/sim_device.h"

namespace {

using namespace tavi_lidar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Linux lists one directory per thread under /proc/self/task, named by the thread id. runOnce
// takes this set twice and keeps the ids that appear only in the second.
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
  // A thread that has ended has no stat file, so the read yields no text and the thread counts as
  // 0 instead of failing the parse below.
  if (text.empty()) {
    return 0.0;
  }
  // The thread name sits in parentheses and may itself hold spaces or a ')', so splitting starts
  // after the last ')'. Skipping two characters lands on field 3, the state, which is why i starts
  // at 3; utime is field 14 and stime field 15.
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
  // Both fields are in clock ticks: at 100 ticks per second, 150 user plus 50 system ticks give
  // 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuOf(const std::set<int>& threads) {
  double total = 0.0;
  for (int tid : threads) {
    total += threadCpuSeconds(tid);
  }
  return total;
}

// The subscriber's times are subtracted from these, so both must come from the same clock. On
// Linux the steady clock is shared by all processes of the machine.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The mutex guards both fields while devices deliver: the frame observers add times as runOnce
// switches recording on and off.
struct Delivered {
  std::mutex mutex;
  // (topic, stamp) -> steady time the device delivered the frame.
  std::map<std::pair<std::string, int64_t>, int64_t> times;
  bool recording = false;
};

// Nearest rank on a sorted copy, so the caller's order is kept. With 5 values, share 0.5 gives
// index 2 (2.5 cut down) and 0.99 gives index 4 (4.46 cut down). The empty check also keeps size()
// - 1 from wrapping around.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void runOnce(size_t lidars, int seconds, int domain) {
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::string> topics;
  for (size_t i = 0; i < lidars; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.rpm = 1800;  // 30 Hz
    simulators.push_back(tavi_test::startSimulator(config));
    const std::string name = "lidar" + std::to_string(i);
    devices.push_back(
        DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulators.back(), name)));
    // The DDS name of the topic that the publisher below is given as "/lidar0/scan". It is also
    // half of the key that joins deliveries to samples, so the two spellings must stay in step.
    topics.push_back("rt/" + name + "/scan");
  }
  const std::string times_path =
      (fs::temp_directory_path() / ("dds_bench_times_" + std::to_string(::getpid()))).string();
  std::vector<std::string> argv = {TAVI_DDS_TEST_SUBSCRIBER,
                                   "--domain",
                                   std::to_string(domain),
                                   "--duration-ms",
                                   std::to_string((seconds + 4) * 1000),
                                   "--times",
                                   times_path};
  for (const auto& topic : topics) {
    argv.push_back("--scan");
    argv.push_back(topic);
  }
  tavi_test::ChildProcess subscriber(argv, {});
  std::string line;
  if (!subscriber.readLine(line, std::chrono::seconds(10)) || line != "ready") {
    std::fprintf(stderr, "the subscriber did not start\n");
    std::exit(1);
  }

  // Taken once the simulators, devices and subscriber exist, so threads running by now stay out of
  // the CPU figure.
  const std::set<int> before = threadIds();
  Delivered delivered;
  std::vector<std::unique_ptr<DdsPublisher>> publishers;
  for (size_t i = 0; i < lidars; ++i) {
    DdsPublisherOptions options;
    options.topic = "/lidar" + std::to_string(i) + "/scan";
    options.domain = domain;
    publishers.push_back(std::make_unique<DdsPublisher>(devices[i], options));
    publishers.back()->start();
    // Runs before the publisher's observer (lower id): the delivery time.
    const std::string topic = topics[i];
    devices[i]->registerFrameObserver(1, [&delivered, topic](std::shared_ptr<Frame> frame) {
      // Read before taking the lock, so that waiting for another device's observer does not shift
      // the delivery time.
      const int64_t now = nowNs();
      std::lock_guard<std::mutex> lock(delivered.mutex);
      if (delivered.recording) {
        delivered.times[{topic, frame->timestamp().count()}] = now;
      }
    });
  }
  // A scan published before its reader is matched could be missed and would count as lost, so the
  // devices start only after this.
  for (const auto& publisher : publishers) {
    while (publisher->statistics().matched_readers == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The simulators spin at 1800 rpm: 30 Hz.
  for (const auto& device : devices) {
    device->start();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  // Collected after the warm-up, so that threads started by the first frames are included too.
  std::set<int> publishing;
  for (int tid : threadIds()) {
    if (before.count(tid) == 0) {
      publishing.insert(tid);
    }
  }
  uint64_t published_before = 0;
  for (const auto& publisher : publishers) {
    published_before += publisher->statistics().scans_published;
  }
  const double cpu_before = cpuOf(publishing);
  {
    std::lock_guard<std::mutex> lock(delivered.mutex);
    delivered.recording = true;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  {
    std::lock_guard<std::mutex> lock(delivered.mutex);
    delivered.recording = false;
  }
  // Read before the devices stop, so the cost of shutting down stays out.
  const double cpu = cpuOf(publishing) - cpu_before;
  uint64_t published = 0;
  uint64_t dropped = 0;
  for (const auto& publisher : publishers) {
    const auto statistics = publisher->statistics();
    published += statistics.scans_published;
    dropped += statistics.frames_dropped;
  }
  published -= published_before;
  for (const auto& device : devices) {
    device->stop();
  }
  // The times file is read only after this wait, which allows 6 s more than the subscriber's own
  // duration.
  subscriber.finish(std::chrono::seconds(seconds + 10));

  std::vector<double> latencies_us;
  size_t matched = 0;
  {
    std::ifstream times(times_path);
    std::string topic;
    int64_t stamp = 0;
    int64_t taken = 0;
    while (times >> topic >> stamp >> taken) {
      // Samples of frames delivered outside the recording window, such as those of the warm-up,
      // have no entry and are skipped.
      const auto found = delivered.times.find({topic, stamp});
      if (found != delivered.times.end()) {
        latencies_us.push_back(static_cast<double>(taken - found->second) / 1000.0);
        ++matched;
      }
    }
  }
  std::remove(times_path.c_str());
  const size_t sent = delivered.times.size();
  std::printf("%4zu  %8.1f  %10.1f  %8.0f  %8.0f  %8zu  %6zu  %8llu\n", lidars,
              static_cast<double>(sent) / seconds,
              published == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(published),
              percentile(latencies_us, 0.5), percentile(latencies_us, 0.99), sent, sent - matched,
              static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to 1; the counts below are treated
  // alike.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  std::vector<size_t> counts;
  for (int i = 2; i < argc; ++i) {
    counts.push_back(static_cast<size_t>(std::max(1, std::atoi(argv[i]))));
  }
  if (counts.empty()) {
    counts = {1, 8, 32};
  }
  spdlog::set_level(spdlog::level::warn);
  tavi_test::useLoopbackDds();
  std::printf("   N  rev/s     CPU us/rev   p50 us    p99 us      sent    lost  q-drops\n");
  int domain = 150;
  for (size_t lidars : counts) {
    // Each run gets its own DDS domain (150, 151, 152 by default), so participants of one run
    // cannot match those of another.
    runOnce(lidars, seconds, domain++);
  }
  return 0;
}
