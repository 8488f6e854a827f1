/*
 * Carries scan frames from the device's observer callback to the DDS writers through a bounded
 * queue. enqueue() times a frame on arrival, drops the oldest one when full, and lists the queue
 * in the pool unless it is listed already. A pool thread then calls runTurn(), which takes one
 * frame and has publish() build and write the messages. The queue's mutex guards the flags that
 * stop() relies on to wait for a turn under way. start() must be called before frames flow, and
 * may be called again after stop().
 */
#include "dds_publisher_impl.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "detail/log.h"

namespace tavi_lidar::dds_detail {

namespace {

// Warn on the first drop and then every this many, so that a stalled writer
// does not flood the log at the scan rate.
constexpr uint64_t kDropWarningEvery = 100;
// Samples kept by the scan and the point cloud writer, as both are created with the same QoS.
constexpr int32_t kHistoryDepth = 5;

uint32_t nextObserverId() {
  // Far from the small ids hosts pick, one per publisher of the process.
  static std::atomic<uint32_t> next{0x7D550000u};
  return next++;
}

}  // namespace

// Options are checked before any DDS entity exists. A failure later on throws out of DdsEntity or
// sharedParticipant(), and the members built so far release what they hold.
DdsPublisherImpl::DdsPublisherImpl(std::shared_ptr<Device> device, DdsPublisherOptions options)
    : device_(std::move(device)),
      options_(std::move(options)),
      queue_(std::make_shared<FrameQueue>()),
      pool_(DdsPublishPool::shared()) {
  if (!device_) {
    throw std::invalid_argument("DdsPublisher needs a device");
  }
  // The points topic is checked only when points are enabled, so a bad name there does no harm
  // while it is unused.
  for (const std::string* topic : {&options_.topic, &options_.points_topic}) {
    if ((topic == &options_.topic || options_.points) && !isValidRosTopic(*topic)) {
      throw std::invalid_argument("DdsPublisher: '" + *topic +
                                  "' is not a ROS topic name (letters, digits, _ and /)");
    }
  }
  frame_id_ = options_.frame_id.empty() ? device_->getName() : options_.frame_id;
  scan_topic_ = ddsTopicName(options_.topic);
  const DdsRangeLimits limits = ddsRangeLimits(device_->getType());
  // A negative limit selects the model's own; 0 is kept as a real limit.
  timing_.range_min = options_.range_min < 0.0F ? limits.range_min : options_.range_min;
  timing_.range_max = options_.range_max < 0.0F ? limits.range_max : options_.range_max;
  // At least 1, because enqueue() drops the front frame when size >= capacity, and with capacity 0
  // it would do so on an empty queue.
  queue_->capacity = options_.queue_capacity == 0 ? 1 : options_.queue_capacity;
  queue_->publisher = this;
  pool_->attach();
  observer_id_ = nextObserverId();

  const uint32_t domain = ddsDomainId(options_.domain);
  participant_ = sharedParticipant(domain);
  const bool reliable = options_.reliability == DdsReliability::RELIABLE;
  const QosPtr qos = makeQos(reliable, false, kHistoryDepth);
  scan_topic_entity_ =
      DdsEntity(dds_create_topic(participant_->get(), &sensor_msgs_msg_dds__LaserScan__desc,
                                 scan_topic_.c_str(), nullptr, nullptr),
                "create topic");
  scan_writer_ = DdsEntity(
      dds_create_writer(participant_->get(), scan_topic_entity_.get(), qos.get(), nullptr),
      "create writer");
  // Without points the writer's handle stays 0, which is what publish() tests.
  if (options_.points) {
    points_topic_ = ddsTopicName(options_.points_topic);
    points_topic_entity_ =
        DdsEntity(dds_create_topic(participant_->get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                                   points_topic_.c_str(), nullptr, nullptr),
                  "create topic");
    points_writer_ = DdsEntity(
        dds_create_writer(participant_->get(), points_topic_entity_.get(), qos.get(), nullptr),
        "create writer");
  }
  TAVI_LOG_INFO("dds publisher: {} on {} (domain {}, {})", device_->getName(), scan_topic_, domain,
                ddsReliabilityName(options_.reliability));
}

DdsPublisherImpl::~DdsPublisherImpl() {
  // Must come first: the queue holds a bare pointer to this object, and a turn may be using the
  // writers and builders.
  stop();
  // Writers go before the participant they belong to.
  points_writer_.reset();
  points_topic_entity_.reset();
  scan_writer_.reset();
  scan_topic_entity_.reset();
  participant_.reset();
  device_.reset();
}

// Does nothing when already started. The running flag is set before the observer is registered,
// since enqueue() refuses frames while it is false and would lose the first ones.
void DdsPublisherImpl::start() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (started_) {
    return;
  }
  started_ = true;
  {
    std::lock_guard<std::mutex> queue_lock(queue_->mutex);
    queue_->running = true;
    // Forgets the last arrival, so that the time spent stopped is not taken for a scan period.
    queue_->last_arrival.reset();
  }
  std::shared_ptr<FrameQueue> queue = queue_;
  std::shared_ptr<DdsPublishPool> pool = pool_;
  // The observer captures the queue and the pool, not this object, so both stay alive for a
  // callback that is still running.
  device_->registerFrameObserver(observer_id_, [queue, pool](std::shared_ptr<Frame> frame) {
    enqueue(queue, *pool, std::move(frame));
  });
}

// Cuts off the source first, then the turns, and finally empties the queue. It can be repeated or
// called without start(). The scheduled flag is left alone: if the lane is still listed, its next
// turn clears the flag, or serves new frames if start() came first.
void DdsPublisherImpl::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // Once removal returns the device no longer runs our observer.
  device_->unregisterFrameObserver(observer_id_);
  started_ = false;
  std::deque<QueuedFrame> discarded;
  {
    // A turn under way finishes its frame; later turns find the queue
    // stopped and leave the publisher alone.
    std::unique_lock<std::mutex> queue_lock(queue_->mutex);
    queue_->running = false;
    // The wait releases the queue mutex, which runTurn() needs in order to clear publishing.
    queue_->idle.wait(queue_lock, [this] { return !queue_->publishing; });
    discarded.swap(queue_->frames);
  }
  // The frames are released here, outside the lock.
}

void DdsPublisherImpl::enqueue(const std::shared_ptr<FrameQueue>& shared_queue,
                               DdsPublishPool& pool, std::shared_ptr<Frame> frame) {
  FrameQueue& queue = *shared_queue;
  if (!frame || frame->type() != LidarFrameType::SCAN) {
    return;
  }
  // The period is measured here, on arrival, so that queueing and dropping
  // later do not change it. A gap in the frame ids spreads the interval over
  // the revolutions it spans.
  const auto now = std::chrono::steady_clock::now();
  QueuedFrame queued;
  // The 16-bit cast handles wrap-around: from id 65535 to id 1 it gives 2, so an interval of 0.2 s
  // becomes a scan time of 0.1 s. A repeated id counts as one revolution, and the first frame
  // after start() keeps a scan time of 0.
  if (queue.last_arrival) {
    const auto spanned = static_cast<uint16_t>(frame->frameId() - queue.last_frame_id);
    const double seconds = std::chrono::duration<double>(now - *queue.last_arrival).count();
    queued.scan_time = seconds / (spanned == 0 ? 1.0 : static_cast<double>(spanned));
  }
  queue.last_arrival = now;
  queue.last_frame_id = frame->frameId();
  // The interval above uses the steady clock, which clock adjustments do not disturb; the message
  // stamp needs time since the epoch, hence the system clock here.
  queued.arrival_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  queued.frame = std::move(frame);

  // Declared outside the locked block, so that a dropped frame is released after the mutex is.
  QueuedFrame dropped_frame;
  uint64_t dropped = 0;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (!queue.running) {
      return;
    }
    // With capacity 2 and frames A and B waiting, the arrival of C drops A and leaves B and C. A
    // still counts as queued, so the queued total includes frames dropped later.
    if (queue.frames.size() >= queue.capacity) {
      dropped_frame = std::move(queue.frames.front());
      queue.frames.pop_front();
      dropped = ++queue.dropped;
    }
    queue.frames.push_back(std::move(queued));
    ++queue.queued;
    // Only the call that finds the flag clear lists the lane. That keeps the lane in the pool at
    // most once, on which the frame order and the single-threaded use of the builders depend.
    schedule = !queue.scheduled;
    queue.scheduled = true;
  }
  if (schedule) {
    pool.schedule(shared_queue);
  }
  // Warns at drops 1, 100, 200 and so on.
  if (dropped != 0 && (dropped == 1 || dropped % kDropWarningEvery == 0)) {
    TAVI_LOG_WARN("dds publisher queue full, dropped the oldest frame ({} dropped so far)",
                  dropped);
  }
}

// Publishes one frame without holding the mutex, so that enqueue() can keep adding frames during a
// slow write.
bool DdsPublisherImpl::FrameQueue::runTurn() {
  QueuedFrame next;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || frames.empty()) {
      // Cleared under the mutex that enqueue() takes, so the next accepted frame lists the lane
      // again.
      scheduled = false;
      return false;
    }
    next = std::move(frames.front());
    frames.pop_front();
    // Set under the same lock that saw running as true. Either stop() sees this flag and waits, or
    // the turn sees running as false and never touches the publisher.
    publishing = true;
  }
  publisher->publish(next);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    publishing = false;
    // Decided together with the scheduled flag under one lock: a frame added before this point is
    // covered by returning true, and one added after a false finds the flag clear and lists the
    // lane itself. The publisher must not be used from here on, as stop() may already have
    // returned.
    more = running && !frames.empty();
    scheduled = more;
  }
  idle.notify_all();
  // The frame is released here, outside the lock.
  return more;
}

void DdsPublisherImpl::publish(const QueuedFrame& queued) {
  const auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(queued.frame);
  if (!scan_frame) {
    return;
  }
  const LidarScan scan = scan_frame->toScan();
  // A copy, so that the configured range limits stay as they are while the frame's own times are
  // filled in.
  ScanTiming timing = timing_;
  // The device's measured period and the first ray's host time where the
  // frame has them; else what arrival tells.
  const auto period = queued.frame->scanPeriod();
  // A device period of 100 ms gives 0.1 s here and 100000000 ns below. If the device has none and
  // this is the first frame, both are 0, and so are the time offsets of the rays.
  timing.scan_time =
      period.count() > 0 ? std::chrono::duration<double>(period).count() : queued.scan_time;
  timing.scan_period_ns =
      period.count() > 0 ? period.count() : std::llround(queued.scan_time * 1e9);
  const int64_t acquisition = queued.frame->acquisitionTime().count();
  // The LIDAR choice takes the scan's own timestamp as it is, even when it is 0. Otherwise the
  // acquisition time is used, and the arrival time if that is 0.
  timing.stamp_ns = options_.stamp == DdsStampClock::LIDAR ? scan.timestamp.count()
                    : acquisition != 0                     ? acquisition
                                                           : queued.arrival_ns;
  // The message belongs to the builder and is overwritten by the next build(). A failed write is
  // counted and the frame is not tried again.
  if (dds_write(scan_writer_.get(), &scan_builder_.build(scan, frame_id_, timing)) ==
      DDS_RETCODE_OK) {
    ++scans_published_;
  } else {
    ++write_errors_;
  }
  if (points_writer_.get() != 0) {
    const sensor_msgs_msg_dds__PointCloud2_& cloud = cloud_builder_.build(scan, frame_id_, timing);
    // An empty cloud is skipped and counted neither as published nor as an error; its LaserScan
    // has already been handled above.
    if (cloud.width == 0) {
      return;
    }
    if (dds_write(points_writer_.get(), &cloud) == DDS_RETCODE_OK) {
      ++clouds_published_;
    } else {
      ++write_errors_;
    }
  }
}

// The queue's counters are read together under its mutex and the others one by one, so while
// frames flow the totals may be a frame or so apart.
DdsPublisherStatistics DdsPublisherImpl::statistics() const {
  DdsPublisherStatistics statistics;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    statistics.frames_queued = queue_->queued;
    statistics.frames_dropped = queue_->dropped;
  }
  statistics.scans_published = scans_published_.load();
  statistics.clouds_published = clouds_published_.load();
  statistics.write_errors = write_errors_.load();
  dds_publication_matched_status_t matched{};
  // Counts the readers of the scan topic only; if the query fails, the field keeps its default.
  if (dds_get_publication_matched_status(scan_writer_.get(), &matched) == DDS_RETCODE_OK) {
    statistics.matched_readers = matched.current_count;
  }
  return statistics;
}

}  // namespace tavi_lidar::dds_detail
