/*
 * Runs one trial of the same kind through the library: a manager file is written for the chosen
 * mode, the devices are built from it, and a callback per device notes each frame's size and
 * latency. The main thread only starts things, sleeps and samples usage while the callbacks fill
 * one list per lidar and a shared frame counter. That counter tells it when arrivals have ceased.
 * The lists are evaluated after the manager has been stopped, since the callbacks write to them
 * until then.
 */
#include "fleet/library_receiver.h"

#include <malloc.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "detail/network_comm/polled_udp_channel.h"
#include "fleet/manager_file.h"
#include "fleet/system.h"
#include "refused_settings.h"

namespace fleet {
namespace {

// After the sender's report, the measurement goes on until no frame came for
// kQuiet (what was in flight, or the backlog of a receiver that fell
// behind), for at most kCatchUp.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr auto kCatchUp = std::chrono::seconds(10);

struct Arrival {
  // Compared after the run with the largest size seen, which is how incomplete frames are
  // recognised.
  size_t size;
  std::optional<int64_t> latency_ns;  // empty: no sender stamp for the frame
};

}  // namespace

bool isLibraryMode(const std::string& mode) {
  return mode == "default" || mode == "shared" || mode == "small-pool" || mode == "fleet" ||
         mode == "batched";
}

Trial runLibrary(const LidarProcessConfig& config, const std::string& mode,
                 const LibrarySettings& settings) {
  const uint32_t lidars = config.lidars;
  const SendStamps& stamps = *config.stamps;
  tavi_lidar::detail::PolledUDPChannel::setKernelReceiveStamps(settings.receive_stamps);
  LidarProcess process(config);
  // Returns free heap pages to the system first, so that memory left over from earlier work is not
  // reused unseen and the growth measured from here is this trial's own.
  malloc_trim(0);
  const uint64_t rss_before = residentBytes();
  const std::string path = writeManagerFile("fleet_bench", process.ports(), mode, settings);
  std::vector<std::vector<Arrival>> arrivals(lidars);
  Trial trial;
  std::atomic<uint64_t> frames{0};  // outlives every device's callback
  {
    // The devices are built from their sections by the manager and getDevice.
    std::optional<tavi_lidar::DeviceManager> built;
    // Declared after the manager, so these handles are released before it is destroyed.
    std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
    bench_support::readSettingsOrExit("the fleet's manager file", [&] {
      built.emplace(path);
      // The file is needed only while the manager is being built, so it is removed straight after.
      std::remove(path.c_str());
      for (uint32_t i = 0; i < lidars; ++i) {
        auto device = built->getDevice(deviceName(i));
        if (!device) {
          throw std::runtime_error("device " + deviceName(i) + " was not built");
        }
        devices.push_back(std::move(device));
      }
    });
    tavi_lidar::DeviceManager& manager = *built;
    // Built and connected, not streaming.
    const uint64_t rss_idle = residentBytes();
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enablePointCloudStream(30.0);
    for (auto& list : arrivals) {
      // Room for slightly more than the 30 frames a second asked for: 20 s gives 636 entries. The
      // callback stops recording at this capacity, so it never reallocates.
      list.reserve(static_cast<size_t>(config.seconds * 31) + 16);
    }
    const uint64_t drops_before = kernelDrops();
    for (uint32_t i = 0; i < lidars; ++i) {
      // The outer vector is not resized after this, so the pointer stays valid for the callback.
      auto* list = &arrivals[i];
      // Only the first lidar gets the slow callback; the others show how far its delay spreads.
      const bool slow = settings.slow_ms > 0 && i == 0;
      const int slow_ms = settings.slow_ms;
      const int started = devices[i]->start(streams, [list, slow, slow_ms, &stamps, &frames,
                                                      i](std::shared_ptr<tavi_lidar::Frame> frame) {
        // Taken before anything else, so the bookkeeping and the deliberate sleep below do not add
        // to this frame's latency.
        const int64_t now = realtimeNs();
        const auto sent = stamps.load(i, frame->frameId());
        if (list->size() < list->capacity()) {
          list->push_back(
              Arrival{frame->size(), sent ? std::optional<int64_t>(now - *sent) : std::nullopt});
        }
        // Counts frames even when the list is full, so the wait for silence still sees them.
        // Relaxed order is enough because the counter publishes no other data.
        frames.fetch_add(1, std::memory_order_relaxed);
        if (slow) {
          std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        }
      });
      if (started != 0) {
        std::fprintf(stderr, "error: %s refused its stream (start returned %d)\n",
                     deviceName(i).c_str(), started);
        std::exit(1);
      }
    }
    const int64_t start = process.startStream();
    const int64_t end = start + static_cast<int64_t>(config.seconds * 1e9);
    // CPU from the stream's start until everything sent has arrived, so
    // that a receiver that fell behind pays for catching up.
    sleepUntil(start);
    const Usage before = usageNow();
    sleepUntil(end);
    // While the devices stream (the sender may still be catching up).
    trial.descriptors = openDescriptors();
    trial.threads = processThreads();
    std::vector<uint64_t> sent;
    const SenderResult sender = process.collect(sent);
    // Read once the sender's result is in, so a sender that overran `end` lengthens the elapsed
    // time too.
    const int64_t finished = monotonicNs();
    const uint64_t rss_after = residentBytes();
    const auto catch_up = std::chrono::steady_clock::now() + kCatchUp;
    // A slow callback spaces its frames out, so the silence must last longer: 50 ms of delay gives
    // 200 + 600 = 800 ms.
    const auto quiet = kQuiet + std::chrono::milliseconds(settings.slow_ms * 12);
    for (uint64_t seen = frames.load();;) {
      std::this_thread::sleep_for(quiet);
      const uint64_t now_seen = frames.load();
      // Ends when a whole quiet interval added no frame. The limit is checked only after a sleep,
      // so the wait can exceed kCatchUp by about one interval.
      if (now_seen == seen || std::chrono::steady_clock::now() > catch_up) {
        break;
      }
      seen = now_seen;
    }
    // Sampled before the manager stops, which keeps the cost of shutting down out of the CPU
    // figure.
    const Usage after = usageNow();
    const uint64_t drops_after = kernelDrops();
    manager.stop();
    // A frame smaller than the largest one seen lacks blocks.
    size_t full_size = 0;
    for (const auto& list : arrivals) {
      for (const auto& arrival : list) {
        full_size = std::max(full_size, arrival.size);
      }
    }
    std::vector<uint64_t> complete(lidars, 0);
    std::vector<double> latency;
    std::vector<double> others;
    for (uint32_t i = 0; i < lidars; ++i) {
      for (const auto& arrival : arrivals[i]) {
        if (arrival.size != full_size) {
          continue;
        }
        // Counted before the stamp is checked: a full frame without a sender stamp is still a
        // complete revolution and is only missing from the latencies.
        ++complete[i];
        if (!arrival.latency_ns) {
          ++trial.unstamped;
          continue;
        }
        const double us = static_cast<double>(*arrival.latency_ns) / 1e3;
        latency.push_back(us);
        if (settings.slow_ms > 0 && i != 0) {
          others.push_back(us);
        }
      }
      // The comparison guards an unsigned subtraction. With 600 revolutions sent and 597 complete,
      // 3 are added.
      if (settings.slow_ms > 0 && i != 0 && sent[i] > complete[i]) {
        trial.others_lost += sent[i] - complete[i];
      }
    }
    trial.packets = sender.packets;
    addRevolutions(trial, sent, complete);
    addUsage(trial, before, after, static_cast<double>(finished - start) / 1e9);
    trial.kernel_drops = drops_after - drops_before;
    trial.rss_mb_per_lidar =
        static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / 1e6 / lidars;
    // Shares its baseline with the figure above, so the difference between the two is what
    // streaming added to the idle devices.
    trial.rss_idle_mb_per_lidar =
        static_cast<double>(rss_idle > rss_before ? rss_idle - rss_before : 0) / 1e6 / lidars;
    trial.latency = percentilesOf(std::move(latency));
    trial.others_p99_us = percentilesOf(std::move(others)).p99;
    trial.sender_late_p99_us = sender.late_p99_us;
    trial.sender_late_max_us = sender.late_max_us;
    trial.sender_busiest = sender.busiest_thread_share;
    trial.scheduled_packets = sender.scheduled_packets;
    trial.skipped = sender.skipped_revolutions;
  }
  return trial;
}

}  // namespace fleet
