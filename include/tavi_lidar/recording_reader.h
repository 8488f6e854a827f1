#pragma once

// Reading MCAP recordings: the ones a Recorder writes, and any other valid
// MCAP file whose point clouds are foxglove.PointCloud in protobuf.
//
//   tavi_lidar::RecordingReader reader("room.mcap");
//   reader.selectPointCloudChannel();          // or ("topic"); the first by default
//   tavi_lidar::RecordedPointCloud cloud;
//   while (reader.next(cloud)) { ... cloud.points ... }
//
// What it reads: chunks compressed with zstd or lz4 (the LZ4 frame format)
// or stored uncompressed, files without chunks, with or without message
// indexes, chunk indexes and a summary. Schema records with id 0 are ignored
// (the format reserves that id); attachments, metadata, indexes and private
// records are skipped without being read.
//
// Unfinished recordings (the writer died: no summary, no footer, maybe half
// a chunk at the end) are read up to their last complete record: every
// message of the finished chunks is delivered, finished() is false,
// recoveredMessages() says how many messages were readable, and the
// constructor logs one warning line saying so.
//
// Bounds. The file is read with sized reads and each chunk is decompressed
// once. A chunk of up to 64 MiB uncompressed is decompressed whole and its
// CRC checked before its messages are handed out; a larger one is
// decompressed as a stream while its messages are handed out (never held
// whole; its CRC is checked at its end, so damage there is reported after
// its earlier messages). Memory stays within one chunk of at most 64 MiB, or
// one record of at most kMaxRecordSize, plus a constant (the decompressor's
// window, at most 128 MiB for zstd and 4 MiB for lz4, and a few hundred KiB
// of buffers), whatever the size of the file. A chunk larger than
// kMaxChunkSize uncompressed, a record larger than kMaxRecordSize and a
// summary larger than kMaxSummarySize are refused as UNSUPPORTED, naming the
// limit, as is a cloud of more than kMaxCloudPoints points. Each message
// becomes a cloud of exactly its own points; an empty message costs no
// allocation.
//
// Where a file has a summary, the channels and their message counts come
// from it and chunk indexes let iteration skip chunks without messages on
// the chosen channel. Without one (an unfinished file, or a writer that
// wrote none) the constructor walks the data section once to find the
// channels and count the messages: a chunk followed by its message indexes,
// whose channels are already defined (as a Recorder writes them), is
// counted from those and skipped; any other chunk is decompressed for this
// (a second time, when iteration reads it).
//
// Errors: RecordingError (recording_error.h), with a message naming the
// file. A directory, FIFO or device is refused at once, before anything is
// read from it. next() can throw as well, for damage found in a chunk only
// iteration reads; the reader is then at the end.
//
// Threads: a reader is used by one thread at a time (it is movable, not
// copyable); separate readers of one file are independent. Nothing it hands
// out refers to the reader afterwards. A moved-from reader may only be
// assigned to or destroyed.

#include <tavi_lidar/export.h>
#include <tavi_lidar/recording_error.h>
#include <tavi_lidar/robot_frames.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavi_lidar {

namespace detail {
class RecordingReaderImpl;
}

// One point of a cloud: metres and the raw intensity (0 where the message
// has no such field; other numeric types are converted to float).
struct RecordingPoint {
  float x = 0.0F;          // metres
  float y = 0.0F;          // metres
  float z = 0.0F;          // metres
  float intensity = 0.0F;  // return strength
};

// A channel of the recording, as its Channel and Schema records say.
struct RecordingChannel {
  uint16_t id = 0;               // the channel id
  std::string topic;             // the topic name
  std::string message_encoding;  // e.g. "protobuf"
  std::string schema_name;       // empty: the channel has no schema
  std::string schema_encoding;   // e.g. "protobuf"
  // From the file's statistics, or counted at opening when the file has no
  // summary; absent when neither tells.
  std::optional<uint64_t> message_count;
  // foxglove.PointCloud messages in protobuf: what next() decodes.
  bool is_point_cloud = false;
};

// One point-cloud message of a recording.
struct RecordedPointCloud {
  uint16_t channel_id = 0;             // the channel it was recorded on
  uint32_t sequence = 0;               // the message's sequence (a Recorder stores the frame id)
  uint64_t log_time_ns = 0;            // when it was recorded
  uint64_t publish_time_ns = 0;        // when it was published
  std::vector<RecordingPoint> points;  // the points
  std::string topic;                   // its channel's topic
  std::string frame_id;                // the message's frame (empty when it names none)
};

// One transform of a foxglove.FrameTransforms channel: `child_frame` posed
// in `parent_frame`.
struct RecordedTransform {
  std::string parent_frame;  // the frame the pose is given in
  std::string child_frame;   // the frame the pose places
  double x = 0.0;            // translation, metres
  double y = 0.0;            // metres
  double z = 0.0;            // metres
  Rotation rotation;         // unit quaternion (identity when the message has none)
  uint64_t log_time_ns = 0;  // when the message holding it was recorded
};

// Reads the point clouds of an MCAP recording, one message at a time.
class TAVI_LIDAR_EXPORT RecordingReader {
 public:
  // Bounds no real recording approaches (a Recorder's chunks are 768 KiB,
  // its messages 58 KB); they keep a hostile file from costing more.
  static constexpr uint64_t kMaxChunkSize = uint64_t{16} << 30;   // 16 GiB uncompressed
  static constexpr uint64_t kMaxRecordSize = uint64_t{64} << 20;  // 64 MiB
  static constexpr uint64_t kMaxCloudPoints =
      kMaxRecordSize / sizeof(RecordingPoint);                     // points of one message
  static constexpr uint64_t kMaxSummarySize = uint64_t{64} << 20;  // 64 MiB

  // Opens the file and reads its header and summary (or, without a summary,
  // its data section once). Throws RecordingError.
  explicit RecordingReader(const std::string& path);
  ~RecordingReader();
  RecordingReader(RecordingReader&&) noexcept;
  RecordingReader& operator=(RecordingReader&&) noexcept;

  const std::string& path() const;     // the file as opened
  const std::string& profile() const;  // of the file's header
  const std::string& library() const;  // who wrote the file
  // Every channel of the file, in id order.
  const std::vector<RecordingChannel>& channels() const;

  // False for a file whose writer did not finish it (no footer).
  bool finished() const;
  // Messages (of every channel) readable in an unfinished file; for a
  // finished one, what its statistics say (0 when it has none).
  uint64_t recoveredMessages() const;
  // An unfinished file ending in bytes that are not a whole record (the
  // chunk being written when the writer died): they are not read.
  bool tailLost() const;

  // Chooses the channel next() reads, and starts again from the first
  // message: the point-cloud channel on `topic`, or with an empty topic the
  // first point-cloud channel by id. Throws RecordingError
  // (NO_SUCH_CHANNEL) naming the topics there are.
  const RecordingChannel& selectPointCloudChannel(const std::string& topic = "");
  // The channel next() reads; nullptr before one is chosen.
  const RecordingChannel* selectedChannel() const;

  // The next message of the chosen channel (the default one when none was
  // chosen), in file order, decoded into `cloud`. False at the end. Throws
  // RecordingError for a damaged chunk or a message that is not a point
  // cloud this reader decodes.
  bool next(RecordedPointCloud& cloud);
  // Starts again from the first message.
  void rewind();

  // At most this many frames in frameTransforms().
  static constexpr size_t kMaxTransformFrames = 1024;
  // The frame tree of the file: the newest transform of each child frame
  // found on its foxglove.FrameTransforms channels (protobuf), in the order
  // the child frames first appear. Empty when there is none. Reads the file
  // anew on a reader of its own: what next() reads is not changed. Throws
  // RecordingError as the constructor does, DAMAGED for a transforms message
  // that cannot be decoded and UNSUPPORTED for more than
  // kMaxTransformFrames child frames.
  std::vector<RecordedTransform> frameTransforms() const;

 private:
  std::unique_ptr<detail::RecordingReaderImpl> impl_;
};

}  // namespace tavi_lidar
