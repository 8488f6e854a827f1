// N lidars at 30 Hz through DdsPublisher to a subscriber in another process,
// every participant on loopback only (multicast off, unicast to 127.0.0.1).
// The simulators (3600 points per revolution) and devices run in this
// process; the subscriber is the tests' dds_test_subscriber.
//
// Per N, after a warm-up, one window with one publisher per device, then a
// cross-check of the same length. Prints:
// - CPU per revolution of the publishing side, by two methods:
//   threads: the CPU time (/proc/self/task/<tid>/schedstat, nanoseconds) of
//            the threads that appeared when the publishers were made (the
//            publisher threads and the DDS library's own) over the second
//            window, per revolution published;
//   process: getrusage of the whole process (user + system) in slices with
//            the publishers started and stopped in turn (4 of each, an eighth
//            of the window each), CPU per second with them minus without,
//            per revolution published; it also counts what the publishers
//            cost the devices' threads (the observer that queues each frame)
//            and leaves out what the DDS library spends while idle.
//   receiving: the CPU time of the devices' own threads (their transport and
//            heartbeat threads, those that appeared when the devices were
//            made) over the second window, per revolution delivered: the
//            receive path the publishers are compared with;
//   threads: how many threads appeared with the publishers.
// - End-to-end latency from the frame's delivery by the device (an observer
//   registered before the publisher's) to the subscriber's take (p50, p99),
//   both on CLOCK_MONOTONIC.
// - Revolutions lost: delivered by the devices in the window and never taken
//   by the subscriber.
// Samples are matched by the publisher's stamp: it is the frame's acquisition
// time (Frame::acquisitionTime(), the host time of its first ray), which this
// benchmark's observer records for every delivery, so a sample of a topic
// belongs to the delivery of that topic with the same time.
//
// Usage: dds_publish_bench [seconds per window] [N ...] (default 4 s; 1 8 32).
// The subscriber runs until both have passed.
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <tavi_lidar/dds_publisher.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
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

// CPU time of one thread of this process so far, in nanoseconds (the
// scheduler's own count, not clock ticks); 0 once the thread is gone.
uint64_t threadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

uint64_t cpuNsOf(const std::set<int>& threads) {
  uint64_t total = 0;
  for (int tid : threads) {
    total += threadCpuNs(tid);
  }
  return total;
}

// User plus system time of the whole process, in nanoseconds.
uint64_t processCpuNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 +
           static_cast<uint64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The subscriber's times are subtracted from these, so both must come from the same clock. On
// Linux the steady clock is shared by all processes of the machine.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One frame as a device delivered it.
struct Delivery {
  int64_t acquisition_ns;  // what the publisher's stamp is
  int64_t steady_ns;       // the latency's start
  bool recorded;           // inside the measured window
};

struct Deliveries {
  std::mutex mutex;
  std::map<std::string, std::vector<Delivery>> by_topic;  // in delivery order
  bool recording = false;
  uint64_t recorded = 0;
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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

struct Window {
  int64_t steady_ns = 0;
  uint64_t process_ns = 0;
};

Window windowNow() {
  return Window{nowNs(), processCpuNs()};
}

uint64_t publishedSoFar(const std::vector<std::unique_ptr<DdsPublisher>>& publishers) {
  uint64_t published = 0;
  for (const auto& publisher : publishers) {
    published += publisher->statistics().scans_published;
  }
  return published;
}

// CPU of the process per revolution published: over 4 rounds of a slice
// with the publishers stopped and one with them started (each an eighth of
// `window`), the CPU per second with them minus without, times the seconds
// with them, over what they published meanwhile.
double processCostPerRevolution(const std::vector<std::unique_ptr<DdsPublisher>>& publishers,
                                std::chrono::seconds window) {
  constexpr int kRounds = 4;
  const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(window) / (2 * kRounds);
  double on_s = 0;
  double off_s = 0;
  double on_ns = 0;
  double off_ns = 0;
  uint64_t published = 0;
  auto measure = [&](double& seconds, double& ns) {
    const Window begin = windowNow();
    std::this_thread::sleep_for(slice);
    const Window end = windowNow();
    seconds += static_cast<double>(end.steady_ns - begin.steady_ns) / 1e9;
    ns += static_cast<double>(end.process_ns - begin.process_ns);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& publisher : publishers) {
      publisher->stop();
    }
    measure(off_s, off_ns);
    for (const auto& publisher : publishers) {
      publisher->start();
    }
    const uint64_t before = publishedSoFar(publishers);
    measure(on_s, on_ns);
    published += publishedSoFar(publishers) - before;
  }
  if (published == 0) {
    return 0.0;
  }
  return (on_ns / on_s - off_ns / off_s) * on_s / static_cast<double>(published);
}

void runOnce(size_t lidars, int seconds, int domain) {
  // The participant before the simulators and devices, as publish --manager
  // makes it, so that the DDS library's sockets stay below FD_SETSIZE with
  // 128 lidars and more. Its threads count as the publishers'.
  const std::set<int> before_participant = threadIds();
  const DdsParticipant participant(domain);
  std::set<int> dds_threads;
  for (int tid : threadIds()) {
    if (before_participant.count(tid) == 0) {
      dds_threads.insert(tid);
    }
  }
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::string> topics;
  for (size_t i = 0; i < lidars; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.rpm = 1800;  // 30 Hz
    simulators.push_back(tavi_test::startSimulator(config));
  }
  const std::set<int> before_devices = threadIds();
  for (size_t i = 0; i < lidars; ++i) {
    const std::string name = "lidar" + std::to_string(i);
    devices.push_back(
        DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulators[i], name)));
    topics.push_back("rt/" + name + "/scan");
  }
  const std::string times_path =
      (fs::temp_directory_path() / ("dds_bench_times_" + std::to_string(::getpid()))).string();
  // Both windows, their warm-ups and the publishers' matching.
  std::vector<std::string> argv = {TAVI_DDS_TEST_SUBSCRIBER,
                                   "--domain",
                                   std::to_string(domain),
                                   "--duration-ms",
                                   std::to_string((2 * seconds + 8) * 1000),
                                   "--times",
                                   times_path};
  for (const auto& topic : topics) {
    argv.push_back("--scan");
    argv.push_back(topic);
  }
  tavi_test::ChildProcess subscriber(argv, {});
  std::string line;
  if (!subscriber.readLine(line, std::chrono::seconds(10)) || line != "ready") {
    fail("the subscriber did not start");
  }

  // The deliveries, observed before any publisher's observer (lower id).
  Deliveries deliveries;
  for (size_t i = 0; i < lidars; ++i) {
    const std::string topic = topics[i];
    devices[i]->registerFrameObserver(1, [&deliveries, topic](std::shared_ptr<Frame> frame) {
      const int64_t steady = nowNs();
      const int64_t acquisition = frame->acquisitionTime().count();
      std::lock_guard<std::mutex> lock(deliveries.mutex);
      deliveries.by_topic[topic].push_back(Delivery{acquisition, steady, deliveries.recording});
      deliveries.recorded += deliveries.recording ? 1 : 0;
    });
  }
  // The simulators spin at 1800 rpm: 30 Hz.
  for (size_t i = 0; i < lidars; ++i) {
    if (const int status = devices[i]->start(); status != 0) {
      fail(topics[i] + ": the device refused its stream (start returned " + std::to_string(status) +
           ")");
    }
  }
  const auto window = std::chrono::seconds(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up

  const std::set<int> before = threadIds();
  std::set<int> receiving;  // the devices' threads: transport, heartbeat
  for (int tid : before) {
    if (before_devices.count(tid) == 0) {
      receiving.insert(tid);
    }
  }
  std::vector<std::unique_ptr<DdsPublisher>> publishers;
  for (size_t i = 0; i < lidars; ++i) {
    DdsPublisherOptions options;
    options.topic = "/lidar" + std::to_string(i) + "/scan";
    options.domain = domain;
    publishers.push_back(std::make_unique<DdsPublisher>(devices[i], options));
    publishers.back()->start();
  }
  const auto matching_deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& publisher : publishers) {
    while (publisher->statistics().matched_readers == 0) {
      if (Clock::now() > matching_deadline) {
        fail("a publisher found no reader within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  std::set<int> publishing = dds_threads;
  for (int tid : threadIds()) {
    if (before.count(tid) == 0) {
      publishing.insert(tid);
    }
  }
  uint64_t published_before = 0;
  for (const auto& publisher : publishers) {
    published_before += publisher->statistics().scans_published;
  }
  // The second window: the devices and their publishers.
  {
    std::lock_guard<std::mutex> lock(deliveries.mutex);
    deliveries.recording = true;
  }
  const uint64_t threads_before = cpuNsOf(publishing);
  const uint64_t receiving_before = cpuNsOf(receiving);
  const Window with_begin = windowNow();
  std::this_thread::sleep_for(window);
  const Window with_end = windowNow();
  const uint64_t threads_ns = cpuNsOf(publishing) - threads_before;
  const uint64_t receiving_ns = cpuNsOf(receiving) - receiving_before;
  const double with_s = static_cast<double>(with_end.steady_ns - with_begin.steady_ns) / 1e9;
  {
    std::lock_guard<std::mutex> lock(deliveries.mutex);
    deliveries.recording = false;
  }
  uint64_t published = 0;
  uint64_t dropped = 0;
  for (const auto& publisher : publishers) {
    const auto statistics = publisher->statistics();
    published += statistics.scans_published;
    dropped += statistics.frames_dropped;
  }
  published -= published_before;

  // The cross-check: the whole process's CPU in slices with the publishers
  // stopped and started in turn (the devices stream throughout), so that the
  // machine's drift falls on both alike.
  const double process_ns = processCostPerRevolution(publishers, window);

  for (const auto& device : devices) {
    device->stop();
  }
  subscriber.finish(std::chrono::seconds(2 * seconds + 16));

  // Each sample to the delivery of its topic whose acquisition time it carries.
  std::vector<double> latencies_us;
  size_t matched = 0;
  {
    std::ifstream times(times_path);
    std::string topic;
    int64_t stamp = 0;
    int64_t taken = 0;
    std::map<std::string, std::vector<bool>> taken_once;
    while (times >> topic >> stamp >> taken) {
      const auto found = deliveries.by_topic.find(topic);
      if (found == deliveries.by_topic.end()) {
        continue;
      }
      const std::vector<Delivery>& list = found->second;
      // Acquisition times of one device never go backwards.
      const auto at = std::lower_bound(
          list.begin(), list.end(), stamp,
          [](const Delivery& delivery, int64_t value) { return delivery.acquisition_ns < value; });
      if (at == list.end() || at->acquisition_ns != stamp) {
        continue;
      }
      const auto index = static_cast<size_t>(at - list.begin());
      std::vector<bool>& seen = taken_once[topic];
      seen.resize(list.size(), false);
      if (!list[index].recorded || seen[index]) {
        continue;
      }
      seen[index] = true;
      latencies_us.push_back(static_cast<double>(taken - list[index].steady_ns) / 1000.0);
      ++matched;
    }
  }
  std::remove(times_path.c_str());
  const size_t sent = deliveries.recorded;
  const double revolutions = published == 0 ? 1.0 : static_cast<double>(published);
  const double delivered = sent == 0 ? 1.0 : static_cast<double>(sent);
  std::printf("%4zu  %7.1f  %10.1f  %10.1f  %10.1f  %7zu  %8.0f  %8.0f  %8zu  %6zu  %8llu\n",
              lidars, static_cast<double>(sent) / with_s,
              static_cast<double>(threads_ns) / 1e3 / revolutions, process_ns / 1e3,
              static_cast<double>(receiving_ns) / 1e3 / delivered, publishing.size(),
              percentile(latencies_us, 0.5), percentile(latencies_us, 0.99), sent, sent - matched,
              static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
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
  std::printf(
      "   N    rev/s  CPU us/rev  CPU us/rev  CPU us/rev  threads    p50 us    p99 us      sent    "
      "lost  q-drops\n"
      "                 threads     process   receiving\n");
  int domain = 150;
  try {
    for (size_t lidars : counts) {
      runOnce(lidars, seconds, domain++);
    }
  } catch (const std::exception& error) {
    fail(error.what());
  }
  return 0;
}
