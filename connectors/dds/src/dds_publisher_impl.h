#pragma once

#include <tavi_lidar/dds_publisher.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "dds_entity.h"
#include "dds_publish_pool.h"
#include "scan_message.h"

namespace tavi_lidar::dds_detail {

// Threads: the host calls start, stop and the destructor (serialised by
// lifecycle_mutex_); the device's transport thread runs the observer, which
// only measures the period and queues the frame under the queue mutex; a
// thread of the process's DdsPublishPool converts and writes, outside that
// lock, one frame per turn and never two turns of one publisher at once. The
// writers and builders are used by that turn only while it runs; stop waits
// for a turn under way.
class DdsPublisherImpl {
 public:
  DdsPublisherImpl(std::shared_ptr<Device> device, DdsPublisherOptions options);
  ~DdsPublisherImpl();
  DdsPublisherImpl(const DdsPublisherImpl&) = delete;
  DdsPublisherImpl& operator=(const DdsPublisherImpl&) = delete;

  void start();
  void stop();
  DdsPublisherStatistics statistics() const;

  const DdsPublisherOptions& options() const { return options_; }
  const std::string& scanTopic() const { return scan_topic_; }
  const std::string& pointsTopic() const { return points_topic_; }

 private:
  struct QueuedFrame {
    std::shared_ptr<Frame> frame;
    double scan_time = 0.0;
    int64_t arrival_ns = 0;  // host system clock, nanoseconds since the epoch
  };
  // Shared with the registered observer and the pool, so that a publication
  // still running when the observer is removed only touches live state.
  struct FrameQueue : DdsPublishPool::Lane {
    bool runTurn() override;

    std::mutex mutex;
    std::deque<QueuedFrame> frames;
    size_t capacity = 1;
    bool running = false;
    bool scheduled = false;                 // listed in the pool, or its turn is under way
    bool publishing = false;                // a turn is publishing (with `publisher`)
    std::condition_variable idle;           // publishing went false
    DdsPublisherImpl* publisher = nullptr;  // used only while running
    uint64_t queued = 0;
    uint64_t dropped = 0;
    // Touched by the transport thread only.
    std::optional<std::chrono::steady_clock::time_point> last_arrival;
    uint16_t last_frame_id = 0;
  };
  static void enqueue(const std::shared_ptr<FrameQueue>& queue, DdsPublishPool& pool,
                      std::shared_ptr<Frame> frame);
  void publish(const QueuedFrame& queued);

  std::shared_ptr<Device> device_;
  DdsPublisherOptions options_;
  std::string frame_id_;
  std::string scan_topic_;
  std::string points_topic_;
  ScanTiming timing_;
  uint32_t observer_id_ = 0;

  std::shared_ptr<DdsEntity> participant_;
  DdsEntity scan_topic_entity_;
  DdsEntity scan_writer_;
  DdsEntity points_topic_entity_;
  DdsEntity points_writer_;

  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<DdsPublishPool> pool_;
  std::mutex lifecycle_mutex_;
  bool started_ = false;  // guarded by lifecycle_mutex_

  LaserScanBuilder scan_builder_;
  PointCloudBuilder cloud_builder_;
  std::atomic<uint64_t> scans_published_{0};
  std::atomic<uint64_t> clouds_published_{0};
  std::atomic<uint64_t> write_errors_{0};
};

}  // namespace tavi_lidar::dds_detail
