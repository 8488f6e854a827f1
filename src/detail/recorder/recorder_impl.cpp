/*
 * Carries scan frames from device observers through a bounded queue to a writer thread, which
 * turns them into point cloud messages in an MCAP file. Construction opens the file, start
 * registers the observers and launches the thread, stop removes the observers, joins the thread
 * and writes what is left, and the destructor closes the file. The queue and the draining flag are
 * shared under the queue mutex, while conversion and file writing run outside it. One open file
 * can serve several start and stop rounds.
 */
#include "detail/recorder/recorder_impl.h"

#include <pthread.h>
#include <tavi_lidar/frame_transform_message.h>

#include <chrono>
#include <iostream>
#include <random>
#include <stdexcept>
#include <utility>

#include "detail/log.h"
#include "detail/logger/plain_lines.h"
#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/point_cloud_conversion.h"

#ifndef TAVI_LIDAR_VERSION
#define TAVI_LIDAR_VERSION "unknown"
#endif

namespace tavi_lidar::detail {

namespace {

McapWriterOptions recorderWriterOptions() {
  McapWriterOptions options;
  options.profile = "";
  options.library = recorderLibraryName();
  options.chunk_max_age = RecorderImpl::kChunkMaxAge;
  return options;
}

// Warn on the first drop and then every this many, so that a stalled writer
// does not flood the log at the scan rate.
constexpr uint64_t kDropWarningEvery = 100;

}  // namespace

std::string recorderLibraryName() {
  return std::string("tavi_lidar ") + TAVI_LIDAR_VERSION;
}

RecorderImpl::RecorderImpl(std::shared_ptr<Device> device, const std::string& path)
    : RecorderImpl(std::move(device), path, RecorderOptions{}) {}

// The device is checked before open runs, so a null one throws without the file being opened. The
// single source gets its channel at once, which makes channelId() meaningful before the first
// frame.
RecorderImpl::RecorderImpl(std::shared_ptr<Device> device, const std::string& path,
                           RecorderOptions options)
    : path_(path), queue_(std::make_shared<FrameQueue>()), stamps_(options.stamps) {
  if (!device) {
    throw std::invalid_argument("Recorder needs a device");
  }
  sources_.push_back({std::move(device), options.topic, options.frame_id, 0, 0});
  open(options, true);
}

// Sources are checked while the list is built and before the file is opened. Each topic is
// compared with those already accepted, so topics a, b, a throw at the third lidar. Channels are
// left to recordFrame.
RecorderImpl::RecorderImpl(std::vector<RecordedLidar> lidars, const std::string& path,
                           RecorderOptions options)
    : path_(path), queue_(std::make_shared<FrameQueue>()), stamps_(options.stamps) {
  if (lidars.empty()) {
    throw std::invalid_argument("Recorder needs a device");
  }
  for (RecordedLidar& lidar : lidars) {
    if (!lidar.device) {
      throw std::invalid_argument("Recorder needs a device");
    }
    for (const Source& other : sources_) {
      if (other.topic == lidar.topic) {
        throw std::invalid_argument("two lidars recorded on " + lidar.topic);
      }
    }
    sources_.push_back({std::move(lidar.device), lidar.topic, lidar.frame_id, 0, 0});
  }
  open(options, false);
}

// Each step runs only while status is still ok, so the first failure falls through to the single
// check near the end, which logs it and throws.
void RecorderImpl::open(const RecorderOptions& options, bool channels_now) {
  writer_ = std::make_shared<McapWriter>(recorderWriterOptions());
  WriteStatus status = writer_->open(path_);
  McapSchema schema{0, kPointCloudSchemaName, kPointCloudEncoding, pointCloudFileDescriptorSet()};
  if (status.ok()) {
    status = writer_->addSchema(schema);
  }
  // Kept because recordFrame needs the schema id for channels it adds later.
  point_cloud_schema_id_ = schema.id;
  if (channels_now) {
    for (Source& source : sources_) {
      McapChannel channel{0, schema.id, source.topic, kPointCloudEncoding, {}};
      if (status.ok()) {
        status = writer_->addChannel(channel);
      }
      source.channel_id = channel.id;
    }
  }
  if (status.ok() && !options.transforms.empty()) {
    McapSchema transforms_schema{0, kFrameTransformsSchemaName, kPointCloudEncoding,
                                 frameTransformsSchemaData()};
    status = writer_->addSchema(transforms_schema);
    McapChannel channel{0, transforms_schema.id, options.transforms_topic, kPointCloudEncoding, {}};
    if (status.ok()) {
      status = writer_->addChannel(channel);
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string data = serializeFrameTransforms(options.transforms, now);
    McapMessage message;
    message.channel_id = channel.id;
    message.log_time = static_cast<uint64_t>(now);
    message.publish_time = static_cast<uint64_t>(now);
    // The message only points into `data`, which therefore has to outlive the write call.
    message.data = data.data();
    message.size = data.size();
    if (status.ok()) {
      status = writer_->write(message);
    }
    // Ending the chunk here lets the flush below take the transforms to the file too, instead of
    // leaving them until scans arrive.
    if (status.ok()) {
      status = writer_->closeChunk();
    }
  }
  // On disk at once: a process killed before its first chunk still leaves a
  // valid (if empty) recording.
  if (status.ok()) {
    status = writer_->flush();
  }
  if (!status.ok()) {
    TAVI_LOG_ERROR("Failed to open mcap writer: {}", status.message());
    throw std::runtime_error("Failed to open mcap writer");
  }
  for (Source& source : sources_) {
    source.observer_id = generateObserverId();
  }
  TAVI_LOG_INFO("recorder output dir: {}", path_);
  TAVI_LOG_INFO("recorder observer id: {}", sources_.front().observer_id);
}

// The writer thread uses writer_, so it has to be joined before the file is closed. A failed close
// is only logged.
RecorderImpl::~RecorderImpl() {
  stop();
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (record_thread_ && record_thread_->joinable()) {
      record_thread_->join();
    }
    record_thread_.reset();
  }
  if (writer_ && writer_->isOpen()) {
    if (auto status = writer_->close(); !status.ok()) {
      TAVI_LOG_ERROR("Failed to close mcap writer: {}", status.message());
    }
  }
  writer_.reset();
  sources_.clear();
}

// The range 1 to 2147483647 leaves out 0, the value of a source without an id, and survives the
// cast to uint32_t unchanged.
int RecorderImpl::generateObserverId() {
  std::random_device device("default");
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> distribution(1, 2147483647);
  return distribution(engine);
}

void RecorderImpl::start() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  std::shared_ptr<FrameQueue> queue = queue_;
  // The callback carries the index of its source, by which recordFrame later finds topic, frame id
  // and channel. The order of sources_ must therefore not change while frames are queued.
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i].device->registerFrameObserver(
        static_cast<uint32_t>(sources_[i].observer_id),
        [queue, i](std::shared_ptr<Frame> frame) { enqueue(*queue, i, std::move(frame)); });
  }
  // A thread that ended after enableRecord(false) still counts as started, since the pointer is
  // reset only by stop() or the destructor.
  if (record_thread_) {
    TAVI_LOG_WARN("recorder thread already started");
    return;
  }
  // Set before the thread exists: recordThread leaves its loop as soon as it finds the flag false.
  record_ = true;
  {
    std::lock_guard<std::mutex> queue_lock(queue_->mutex);
    dropped_at_start_ = queue_->dropped;
  }
  record_thread_ = std::make_shared<std::thread>([this] { recordThread(); });
  // Named so that a host can tell the writer apart in top or gdb.
  pthread_setname_np(record_thread_->native_handle(), "tavi-recorder");
}

void RecorderImpl::stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  // Once removal returns the device no longer runs our observer: what is
  // queued now is what this stop writes, and nothing more arrives (so
  // nothing more is dropped) while it does.
  for (const Source& source : sources_) {
    source.device->unregisterFrameObserver(static_cast<uint32_t>(source.observer_id));
  }
  {
    // Set under the queue mutex: the writer is either before its wait (and
    // sees the flag) or inside it (and gets the notify).
    std::lock_guard<std::mutex> queue_lock(queue_->mutex);
    draining_ = true;
  }
  queue_->ready.notify_one();
  // Read before the reset below, so that stopping a recorder that was not started gives no drop
  // warning.
  const bool was_started = record_thread_ != nullptr;
  if (record_thread_ && record_thread_->joinable()) {
    record_thread_->join();
  }
  record_thread_.reset();
  std::deque<QueuedFrame> left;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> queue_lock(queue_->mutex);
    // Cleared for the next start(), whose writer would otherwise end as soon as it found the queue
    // empty.
    draining_ = false;
    left.swap(queue_->frames);
    // The queue's counter runs over the recorder's whole life, so the baseline is subtracted: 12
    // now and 5 at start report 7.
    dropped = queue_->dropped - dropped_at_start_;
    dropped_at_start_ = queue_->dropped;
  }
  // A writer that enableRecord(false) ended and enableRecord(true) did not
  // restart left its frames here; they are written on this thread, the
  // writer thread being joined. With recording disabled they are dropped.
  if (record_ && !left.empty()) {
    for (auto& [source, frame] : left) {
      recordFrame(source, std::move(frame));
    }
    closeChunk();
  }
  left.clear();  // released here, outside the lock
  // Cleared only after the leftovers are written, because recordFrame refuses frames while the
  // flag is false.
  record_ = false;
  if (was_started && dropped != 0) {
    TAVI_LOG_WARN("recorder stopped, {} frames dropped from the full queue since start", dropped);
  }
}

// The flag is atomic, yet it changes under the queue mutex so that the writer cannot test it, miss
// the notify and sleep on. Enabling does not launch a thread.
void RecorderImpl::enableRecord(bool enable) {
  {
    std::lock_guard<std::mutex> queue_lock(queue_->mutex);
    record_ = enable;
  }
  queue_->ready.notify_one();
}

void RecorderImpl::frameCallback(std::shared_ptr<Frame> frame) {
  enqueue(*queue_, 0, std::move(frame));
}

void RecorderImpl::enqueue(FrameQueue& queue, size_t source, std::shared_ptr<Frame> frame) {
  // Holds the evicted frame until the function returns, so that if this was its last reference it
  // is destroyed outside the lock.
  QueuedFrame dropped_frame;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    // With 64 frames queued, the 65th pushes out the oldest and the size stays at 64.
    if (queue.frames.size() >= kQueueCapacity) {
      dropped_frame = std::move(queue.frames.front());
      queue.frames.pop_front();
      dropped = ++queue.dropped;
    }
    queue.frames.emplace_back(source, std::move(frame));
  }
  queue.ready.notify_one();
  // `dropped` stays 0 unless this call evicted a frame; warnings come at drops 1, 100, 200 and so
  // on.
  if (dropped != 0 && (dropped == 1 || dropped % kDropWarningEvery == 0)) {
    TAVI_LOG_WARN("recorder queue full, dropped the oldest frame ({} dropped so far)", dropped);
  }
}

uint64_t RecorderImpl::droppedFrames() const {
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->dropped;
}

// Each pass takes at most one frame, writes it with the lock released, then closes the chunk if it
// is due. The loop ends when recording is disabled, leaving queued frames for stop(), or when
// stop() is draining and the queue is empty.
void RecorderImpl::recordThread() {
  for (;;) {
    QueuedFrame frame;
    bool timed_out = false;
    {
      std::unique_lock<std::mutex> lock(queue_->mutex);
      const auto ready = [this] { return !queue_->frames.empty() || !record_ || draining_; };
      // With a chunk open, wake at its deadline even if no frame comes.
      if (const auto deadline = writer_->chunkDeadline()) {
        // wait_until returns the predicate's value, so false means the deadline passed with
        // nothing to do. That case must skip the checks below, where an empty queue would be taken
        // for the end of draining.
        timed_out = !queue_->ready.wait_until(lock, *deadline, ready);
      } else {
        queue_->ready.wait(lock, ready);
      }
      if (!timed_out) {
        if (!record_) {
          break;
        }
        if (queue_->frames.empty()) {
          break;  // draining, and everything queued is written
        }
        frame = std::move(queue_->frames.front());
        queue_->frames.pop_front();
      }
    }
    // After a timeout the pair is still default-constructed and its pointer null, so only the
    // chunk check runs.
    if (frame.second) {
      recordFrame(frame.first, std::move(frame.second));
    }
    // Checked after each frame as well as on a timeout, since a steady flow of frames may keep the
    // wait from ever timing out.
    if (auto status = writer_->closeChunkIfDue(McapWriter::Clock::now()); !status.ok()) {
      TAVI_LOG_ERROR("Failed to write point cloud: {}", status.message());
    }
  }
  // What was written reaches the file when the writer ends.
  closeChunk();
}

// Failures are logged, not thrown: this also runs on the writer thread, where an escaping
// exception would terminate the process.
void RecorderImpl::closeChunk() const {
  if (auto status = writer_->closeChunk(); !status.ok()) {
    TAVI_LOG_ERROR("Failed to write point cloud: {}", status.message());
  }
}

// Converts one frame and writes it as one message. The writer thread calls it, and stop() does so
// only after joining that thread, so the two do not use writer_ at once. Frames of other types are
// skipped silently.
void RecorderImpl::recordFrame(size_t source_index, std::shared_ptr<Frame> frame) {
  if (!frame || frame->isNull()) {
    TAVI_LOG_ERROR("Received a nullptr frame.");
    return;
  }
  if (!record_) {
    TAVI_LOG_WARN("recorder is not enable");
    return;
  }
  if (frame->type() != LidarFrameType::SCAN) {
    return;
  }
  auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(frame);
  if (!scan_frame) {
    TAVI_PLAIN_LINE(spdlog::level::err, ERR, "Failed to cast frame to ScanFrame.");
    return;
  }
  const std::vector<PointXYZI> points = scanToPoints(scan_frame->toScan());
  // A scan whose ranges are all 0 yields no points, so it adds neither a message nor a channel.
  if (points.empty()) {
    return;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Source& source = sources_.at(source_index);
  // If adding the channel fails, the id stays 0 and the source's next frame tries again.
  if (source.channel_id == 0) {
    // A lidar of several gets its channel with its first revolution.
    McapChannel channel{0, point_cloud_schema_id_, source.topic, kPointCloudEncoding, {}};
    if (auto status = writer_->addChannel(channel); !status.ok()) {
      TAVI_LOG_ERROR("Failed to write point cloud: {}", status.message());
      return;
    }
    source.channel_id = channel.id;
  }
  // Acquisition time is used only when asked for and positive; a value of 0 falls back to the
  // current clock. The choice affects the cloud's timestamp and publish_time, while log_time is
  // the write time either way.
  const int64_t acquisition = scan_frame->acquisitionTime().count();
  const int64_t stamp =
      stamps_ == RecorderStamps::ACQUISITION_TIME && acquisition > 0 ? acquisition : now;
  const std::string data = serializePointCloud(points, stamp, source.frame_id);
  McapMessage message;
  message.channel_id = source.channel_id;
  message.sequence = scan_frame->frameId();
  message.log_time = static_cast<uint64_t>(now);
  message.publish_time = static_cast<uint64_t>(stamp);
  message.data = data.data();
  message.size = data.size();
  if (auto status = writer_->write(message); !status.ok()) {
    TAVI_LOG_ERROR("Failed to write point cloud: {}", status.message());
    return;
  }
  // Reached only after a successful write; the transforms message written by open is not counted.
  ++messages_written_;
}

}  // namespace tavi_lidar::detail
