#pragma once

// Reading MCAP recordings: the ones a Recorder writes, and any other valid
// MCAP file whose point clouds are foxglove.PointCloud in protobuf or JSON, or
// sensor_msgs/msg/LaserScan or sensor_msgs/msg/PointCloud2 in CDR (ros2msg
// schemas, as ROS 2's recorder writes them).
//
//   tavi_lidar::RecordingReader reader("room.mcap");
//   reader.selectPointCloudChannel();          // or ("topic"); the first by default
//   tavi_lidar::RecordedPointCloud cloud;
//   while (reader.next(cloud)) { ... cloud.points ... }
//
// Underneath the point clouds, the raw layer reads any recording: the
// messages of any channels with their times and bytes, the schemas, the
// metadata and the attachments (see selectChannels and nextMessage):
//
//   reader.selectChannels({imu_id});
//   tavi_lidar::RecordedMessage message;
//   while (reader.nextMessage(message)) { ... message.data, message.size ... }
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
// Damage: a chunk that does not decompress to what it states (its CRC, its
// sizes), a record whose framing or fields are wrong, is left out and the
// reader goes on with the next whole record: the next chunk its chunk
// indexes name, or the first offset after the damage where a record is
// framed as the format says. skipped() lists each range left out with the
// messages it held where the file says; the summary's copies of the
// schemas and channels stand in for damaged ones in the data section.
//
// Errors: RecordingError (recording_error.h), with a message naming the
// file. A directory, FIFO or device is refused at once, before anything is
// read from it. next() can throw as well, for a message that is not a point
// cloud this reader decodes; the reader is then at the end.
//
// Threads: a reader is used by one thread at a time (it is movable, not
// copyable); separate readers of one file are independent. Nothing it hands
// out refers to the reader afterwards. A moved-from reader may only be
// assigned to or destroyed.

#include <tavi_lidar/export.h>
#include <tavi_lidar/recording_error.h>
#include <tavi_lidar/robot_frames.h>

#include <cstddef>
#include <cstdint>
#include <map>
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

// A part of a damaged recording that was left out: the reader went on with
// the next whole record after it.
struct RecordingSkippedRange {
  uint64_t offset = 0;  // file offset of the first byte left out
  uint64_t length = 0;  // bytes left out
  // Messages the range held, where the file says (a chunk's message
  // indexes), less those handed out before the damage was found.
  std::optional<uint64_t> messages_lost;
  std::string reason;  // what was wrong, e.g. "a chunk CRC does not match"
};

// A schema of the recording, as its Schema record says.
struct RecordingSchema {
  uint16_t id = 0;       // the schema id (never 0)
  std::string name;      // e.g. "foxglove.PointCloud"
  std::string encoding;  // e.g. "protobuf", "ros2msg", "jsonschema"
  std::string data;      // the schema's bytes, as recorded
};

// A channel of the recording, as its Channel and Schema records say.
struct RecordingChannel {
  uint16_t id = 0;                              // the channel id
  std::string topic;                            // the topic name
  std::string message_encoding;                 // e.g. "protobuf"
  uint16_t schema_id = 0;                       // 0: the channel has no schema
  std::string schema_name;                      // empty: the channel has no schema
  std::string schema_encoding;                  // e.g. "protobuf"
  std::map<std::string, std::string> metadata;  // the channel record's metadata
  // From the file's statistics, or counted at opening when the file has no
  // summary; absent when neither tells.
  std::optional<uint64_t> message_count;
  // What next() decodes: foxglove.PointCloud messages in protobuf (or in
  // JSON, schema encoding jsonschema, its data in base64), or
  // sensor_msgs/msg/LaserScan or sensor_msgs/msg/PointCloud2 in CDR. A
  // LaserScan gives a point per return (range i at angle_min + i *
  // angle_increment, z 0; ranges not finite or outside [range_min,
  // range_max] give none); a PointCloud2 its height x width points in row
  // order, x and y required, z and intensity optional (0 when absent).
  bool is_point_cloud = false;
  // Empty when its messages can be read; else why not, as found at
  // opening (e.g. chunk compression "bz2"): choosing it throws UNSUPPORTED.
  std::string unsupported;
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

// One sensor_msgs/msg/LaserScan message of a recording, as recorded.
struct RecordedLaserScan {
  uint16_t channel_id = 0;         // the channel it was recorded on
  uint32_t sequence = 0;           // the message's sequence
  uint64_t log_time_ns = 0;        // when it was recorded
  uint64_t publish_time_ns = 0;    // when it was published
  std::string topic;               // its channel's topic
  std::string frame_id;            // the header's frame
  uint64_t stamp_ns = 0;           // the header's stamp (0 for one before 1970)
  float angle_min = 0.0F;          // radians, of ranges[0]
  float angle_max = 0.0F;          // radians, as the message says
  float angle_increment = 0.0F;    // radians from one range to the next
  float time_increment = 0.0F;     // seconds from one range to the next
  float scan_time = 0.0F;          // seconds from one scan to the next
  float range_min = 0.0F;          // metres; shorter ranges are no returns
  float range_max = 0.0F;          // metres; longer ranges are no returns
  std::vector<float> ranges;       // metres
  std::vector<float> intensities;  // empty, or one per range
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

// One message of any channel, as recorded. `data` points into the reader's
// own buffer (the decompressed chunk, not a copy): it is valid until the
// next call on the reader.
struct RecordedMessage {
  uint16_t channel_id = 0;        // the channel it was recorded on
  uint32_t sequence = 0;          // the message's sequence
  uint64_t log_time_ns = 0;       // when it was recorded
  uint64_t publish_time_ns = 0;   // when it was published
  const uint8_t* data = nullptr;  // its bytes (see above for how long they stay)
  size_t size = 0;                // bytes at data
};

// A metadata record: a name and its key-value pairs.
struct RecordingMetadata {
  std::string name;                            // the record's name
  std::map<std::string, std::string> entries;  // its key-value pairs
};

// An attachment record, as listed (its data is read by readAttachment).
struct RecordingAttachmentInfo {
  uint64_t offset = 0;          // of the attachment record in the file
  std::string name;             // e.g. "calibration.yaml"
  std::string media_type;       // e.g. "text/yaml"
  uint64_t log_time_ns = 0;     // when it was recorded
  uint64_t create_time_ns = 0;  // when its data was made
  uint64_t size = 0;            // bytes of data
};

// Reads the point clouds of an MCAP recording, one message at a time; and,
// underneath, the raw messages of any channels, the schemas, metadata and
// attachments.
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
  // Every schema of the file that a channel uses, in id order.
  const std::vector<RecordingSchema>& schemas() const;

  // False for a file whose writer did not finish it (no footer).
  bool finished() const;
  // Messages (of every channel) readable in an unfinished file; for a
  // finished one, what its statistics say (0 when it has none).
  uint64_t recoveredMessages() const;
  // An unfinished file ending in bytes that are not a whole record (the
  // chunk being written when the writer died): they are not read.
  bool tailLost() const;
  // The damaged parts of the file left out so far, in file order: those
  // found at opening, and those next() has passed (a chunk is checked when
  // its messages are read). Each is logged once as a warning.
  const std::vector<RecordingSkippedRange>& skipped() const;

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
  // The next message of the chosen point-cloud channel when it is a
  // sensor_msgs/msg/LaserScan one, as the scan it is (its ranges, not
  // points). False at the end. Throws RecordingError: UNSUPPORTED when the
  // chosen channel is not a LaserScan one, DAMAGED as next() does.
  bool nextLaserScan(RecordedLaserScan& scan);

  // The raw layer. Chooses the channels nextMessage() reads (their ids; empty:
  // every channel) and starts again from the first message. Throws
  // RecordingError (NO_SUCH_CHANNEL) for an id the file does not have.
  // Choosing here and choosing a point-cloud channel replace each other.
  void selectChannels(const std::vector<uint16_t>& channel_ids = {});
  // The next message of the chosen channels (every channel when none were
  // chosen), in log-time order (messages of one time in file order): chunks
  // are opened in the order of their stated start times and merged, so
  // chunks whose times overlap are held together (up to 512 MiB of them;
  // past that the order holds within what is held). Messages outside chunks
  // come in file order among themselves. False at the end. Damage is
  // skipped as for next().
  bool nextMessage(RecordedMessage& message);

  // Bounds the data of one attachment that readAttachment() reads.
  static constexpr uint64_t kMaxAttachmentSize = kMaxRecordSize;
  // Every metadata record of the data section, in file order (read on each
  // call; damaged ones are skipped).
  std::vector<RecordingMetadata> metadata() const;
  // Every attachment of the data section, in file order, without its data.
  std::vector<RecordingAttachmentInfo> attachments() const;
  // The data of an attachment attachments() listed, its CRC checked. Throws
  // RecordingError: DAMAGED (CRC, bounds), UNSUPPORTED past kMaxAttachmentSize.
  std::vector<uint8_t> readAttachment(const RecordingAttachmentInfo& attachment) const;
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
