#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/recorder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavi_lidar::detail {

class McapWriter;

// What the recorder writes into the header of its files: "tavi_lidar <version>".
std::string recorderLibraryName();

// Records the scan frames of one device (or several) into an MCAP file as
// foxglove.PointCloud messages, by default on the channel "pointcloud" in the
// frame "pointcloud"; with RecorderOptions, on the channel and in the frame
// they give, and with a foxglove.FrameTransforms message of the transforms.
// A recording of several lidars adds each one's channel with its first
// revolution.
//
// Threads: the host calls the public operations; the device's transport
// thread runs the observer (frameCallback), which only queues the frame
// under the queue mutex (lock order: the device's queue mutex, then ours);
// the writer thread converts, serialises and writes, outside the lock. The
// MCAP writer is used by the writer thread only, between construction and
// destruction.
//
// The queue holds at most kQueueCapacity frames: when the writer falls
// behind, the oldest frame is dropped, with a warning and a count. stop()
// writes the frames queued when it is called and no more (the observer is
// removed first), so it is bounded by the queue.
//
// Crash safety: the header, schema and channel are on disk once the
// constructor returns, and a chunk is written out (and the file flushed)
// once it holds kChunkMaxAge of recording, whatever its size, and whenever
// the writer ends; a process that dies loses at most about that much.
class RecorderImpl {
 public:
  static constexpr size_t kQueueCapacity = 64;
  static constexpr std::chrono::seconds kChunkMaxAge{1};

  // Opens the file at `path` (created or truncated) and writes the header,
  // schema and channel through to the file. Throws std::runtime_error("Failed
  // to open mcap writer") when that fails, std::invalid_argument for a null
  // device.
  RecorderImpl(std::shared_ptr<Device> device, const std::string& path);
  RecorderImpl(std::shared_ptr<Device> device, const std::string& path, RecorderOptions options);
  // Throws std::invalid_argument for no lidar, a null device or two lidars
  // on one topic.
  RecorderImpl(std::vector<RecordedLidar> lidars, const std::string& path, RecorderOptions options);
  // Stops as stop() does and finalises the file.
  ~RecorderImpl();
  RecorderImpl(const RecorderImpl&) = delete;
  RecorderImpl& operator=(const RecorderImpl&) = delete;

  // Observes the device and starts the writer (once; a second call warns).
  void start();
  // Removes the observer, writes every frame queued until then, ends the
  // writer and writes out its chunk; the file stays open and a later start()
  // appends to it. Frames queued while recording was disabled
  // (enableRecord(false)) are dropped. Warns once with the number of frames
  // the full queue dropped since start().
  void stop();
  // Clearing the flag ends the writer at its next wake-up; it resumes only
  // through stop() and start().
  void enableRecord(bool enable);

  // Before start(): which times each message carries (see RecorderStamps).

  void frameCallback(std::shared_ptr<Frame> frame);
  void recordThread();
  void recordFrame(std::shared_ptr<Frame> frame) { recordFrame(0, std::move(frame)); }
  void recordFrame(size_t source, std::shared_ptr<Frame> frame);
  static int generateObserverId();

  // Of the first (or only) device.
  int observerId() const { return sources_.front().observer_id; }
  uint16_t channelId() const { return sources_.front().channel_id; }
  // Frames dropped from the full queue since construction.
  uint64_t droppedFrames() const;
  // Point clouds written since construction.
  uint64_t messagesWritten() const { return messages_written_.load(); }

 private:
  // Shared with the registered observer, so that a publication still running
  // when the observer is removed only ever touches live state.
  // A frame and the index of the source it came from.
  using QueuedFrame = std::pair<size_t, std::shared_ptr<Frame>>;
  struct FrameQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<QueuedFrame> frames;
    uint64_t dropped = 0;
  };
  // One recorded device: the writer thread alone sets channel_id, once.
  struct Source {
    std::shared_ptr<Device> device;
    std::string topic;
    std::string frame_id;
    int observer_id = 0;
    uint16_t channel_id = 0;  // 0: not in the file yet
  };
  static void enqueue(FrameQueue& queue, size_t source, std::shared_ptr<Frame> frame);
  void open(const RecorderOptions& options, bool channels_now);
  void closeChunk() const;

  std::vector<Source> sources_;
  uint16_t point_cloud_schema_id_ = 0;
  std::string path_;
  std::shared_ptr<FrameQueue> queue_;
  std::mutex lifecycle_mutex_;  // start, stop and destruction, one at a time
  std::shared_ptr<std::thread> record_thread_;
  std::atomic<bool> record_{false};
  bool draining_ = false;          // guarded by the queue mutex: stop() wants the writer to end
  uint64_t dropped_at_start_ = 0;  // guarded by the queue mutex
  std::shared_ptr<McapWriter> writer_;
  mutable std::atomic<uint64_t> messages_written_{0};
  RecorderStamps stamps_ = RecorderStamps::WRITE_TIME;
};

}  // namespace tavi_lidar::detail
