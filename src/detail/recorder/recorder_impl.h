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

namespace tavi_lidar::detail {

class McapWriter;

// What the recorder writes into the header of its files: "tavi_lidar <version>".
std::string recorderLibraryName();

// Records the scan frames of one device into an MCAP file as
// foxglove.PointCloud messages on the channel "pointcloud".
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
  void setStamps(RecorderStamps stamps) { stamps_ = stamps; }

  void frameCallback(std::shared_ptr<Frame> frame);
  void recordThread();
  void recordFrame(std::shared_ptr<Frame> frame) const;
  static int generateObserverId();

  int observerId() const { return observer_id_; }
  uint16_t channelId() const { return channel_id_; }
  // Frames dropped from the full queue since construction.
  uint64_t droppedFrames() const;
  // Point clouds written since construction.
  uint64_t messagesWritten() const { return messages_written_.load(); }

 private:
  // Shared with the registered observer, so that a publication still running
  // when the observer is removed only ever touches live state.
  struct FrameQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<Frame>> frames;
    uint64_t dropped = 0;
  };
  static void enqueue(FrameQueue& queue, std::shared_ptr<Frame> frame);
  void closeChunk() const;

  std::shared_ptr<Device> device_;
  std::string path_;
  std::shared_ptr<FrameQueue> queue_;
  std::mutex lifecycle_mutex_;  // start, stop and destruction, one at a time
  std::shared_ptr<std::thread> record_thread_;
  std::atomic<bool> record_{false};
  bool draining_ = false;          // guarded by the queue mutex: stop() wants the writer to end
  uint64_t dropped_at_start_ = 0;  // guarded by the queue mutex
  std::shared_ptr<McapWriter> writer_;
  uint16_t channel_id_ = 0;
  int observer_id_ = 0;
  mutable std::atomic<uint64_t> messages_written_{0};
  RecorderStamps stamps_ = RecorderStamps::WRITE_TIME;
};

}  // namespace tavi_lidar::detail
