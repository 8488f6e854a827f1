#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/robot_frames.h>

#include <memory>
#include <string>
#include <vector>

namespace tavi_lidar {

namespace detail {
class RecorderImpl;
}  // namespace detail

// Which times a recorder writes.
enum class RecorderStamps {
  // log time = publish time = the point cloud's timestamp = the time of the
  // write (what Recorder(device, path) writes).
  WRITE_TIME,
  // the point cloud's timestamp = publish time = the frame's acquisition
  // time (its first ray's host time, Frame::acquisitionTime()); log time =
  // the time of the write. A frame without an acquisition time is written
  // with the time of the write throughout.
  ACQUISITION_TIME,
};

// Records the scans of one device (or several) into an MCAP file: one foxglove.PointCloud
// message (protobuf, channel "pointcloud") per revolution with at least one
// valid point, sequence = the frame id, log and publish time = the host's
// system clock when written. Points are x, y, z, intensity as 32-bit floats,
// metres in the lidar's plane (z = 0).
//
// The file is created (or truncated) at `path` by the constructor, which
// also writes its header, schema and channel to disk, and is complete and
// indexed once the recorder is destroyed. Messages go into chunks that are
// written out (and the file flushed) at 768 KiB, or once they hold a second
// of recording, whichever comes first: if the process dies while recording,
// a streaming MCAP reader recovers everything but at most about the last
// second.
//
// Threads: frames are queued on the device's transport thread and written by
// the recorder's own writer thread; a writer that falls behind loses the
// oldest queued frames (with a warning) rather than memory. The recorder
// keeps its device alive. Call start, stop and enableRecord from host
// threads, not from a frame callback. The destructor may also run inside a
// frame callback of its device: the file is then finalised on that thread,
// and a device it held the last reference to is torn down as Device says.
// What a Recorder writes besides the defaults above.
struct RecorderOptions {
  std::string topic = "pointcloud";     // the point clouds' channel
  std::string frame_id = "pointcloud";  // their frame (identity pose in it)
  // Non-empty: one foxglove.FrameTransforms message holding them, on
  // transforms_topic, written when the file is created
  // (tavi_lidar/frame_transform_message.h).
  std::vector<FrameTransform> transforms;
  std::string transforms_topic = kTransformsTopic;
  // The times written (WRITE_TIME: what Recorder(device, path) writes).
  RecorderStamps stamps = RecorderStamps::WRITE_TIME;
};

// One lidar of a recording of several.
struct RecordedLidar {
  std::shared_ptr<Device> device;  // recorded while it streams; kept alive
  std::string topic;               // its channel, e.g. lidarPointsTopic(name)
  std::string frame_id;            // its clouds' frame, e.g. lidarFrameId(name)
};

// Records the revolutions of one device, or of several, into one MCAP file as
// described at the top of this file.
class TAVI_LIDAR_EXPORT Recorder {
 public:
  // Throws std::runtime_error("Failed to open mcap writer") when the file
  // cannot be created.
  Recorder(std::shared_ptr<Device> device, const std::string& path);
  // The same with the channel, frame and transforms of `options`; the
  // defaults write what the constructor above writes.
  Recorder(std::shared_ptr<Device> device, const std::string& path, RecorderOptions options);
  // Several lidars into one file: the transforms (when there are any) on
  // options.transforms_topic first, then each lidar's point clouds on its own
  // channel, added to the file with its first revolution (a lidar that never
  // sends one has no channel). options.topic and options.frame_id are not
  // used. Throws std::invalid_argument for no lidar, a null device or two
  // lidars on one topic, and as above.
  Recorder(std::vector<RecordedLidar> lidars, const std::string& path,
           RecorderOptions options = {});
  // The same with the times `stamps` chooses (and the defaults otherwise).
  Recorder(std::shared_ptr<Device> device, const std::string& path, RecorderStamps stamps);
  // Stops recording as stop() does (queued frames are written) and
  // finalises the file.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Observes the device (every device) and starts writing. The device must be streaming for
  // frames to arrive (Device::start). A second start() only warns.
  void start() const;
  // Stops observing the device, writes every frame queued until then (at
  // most the queue's 64, so a stop is bounded even when the writer could not
  // keep up), then stops the writer; the file stays open, and a later
  // start() appends to it. A stop after frames were dropped from the full
  // queue says how many in one warning.
  void stop() const;
  // false ends the writer at once (frames then wait in the queue, the
  // newest 64 kept, and stop() drops them unless recording was enabled
  // again); writing resumes only through stop() and start().
  void enableRecord(bool enable) const;

 private:
  std::unique_ptr<detail::RecorderImpl> impl_;
};

}  // namespace tavi_lidar
