/*
 * Reads a recording through a RecordingReaderImpl that the reader owns; most calls go straight to
 * it. Two do work of their own: nextMessage() translates the internal message into the public one,
 * and frameTransforms() collects the latest transform of each child frame. The latter opens the
 * file a second time, so the position and channel selection of this reader stay as they are.
 */
#include <tavi_lidar/frame_transform_message.h>
#include <tavi_lidar/recording_reader.h>

#include <algorithm>

#include "detail/recorder/frame_transforms_decoding.h"
#include "detail/recording/read_failure.h"
#include "detail/recording/recording_reader_impl.h"

namespace tavi_lidar {

RecordingReader::RecordingReader(const std::string& path)
    : impl_(std::make_unique<detail::RecordingReaderImpl>(path)) {}

RecordingReader::~RecordingReader() = default;
// A moved-from reader has a null impl_ and may only be destroyed or assigned to; the other calls
// would dereference it.
RecordingReader::RecordingReader(RecordingReader&&) noexcept = default;
RecordingReader& RecordingReader::operator=(RecordingReader&&) noexcept = default;

const std::string& RecordingReader::path() const {
  return impl_->path();
}

const std::string& RecordingReader::profile() const {
  return impl_->profile();
}

const std::string& RecordingReader::library() const {
  return impl_->library();
}

const std::vector<RecordingChannel>& RecordingReader::channels() const {
  return impl_->channels();
}

bool RecordingReader::finished() const {
  return impl_->finished();
}

uint64_t RecordingReader::recoveredMessages() const {
  return impl_->recoveredMessages();
}

bool RecordingReader::tailLost() const {
  return impl_->tailLost();
}

const std::vector<RecordingSkippedRange>& RecordingReader::skipped() const {
  return impl_->skipped();
}

const RecordingChannel& RecordingReader::selectPointCloudChannel(const std::string& topic) {
  return impl_->selectPointCloudChannel(topic);
}

const RecordingChannel* RecordingReader::selectedChannel() const {
  return impl_->selectedChannel();
}

bool RecordingReader::next(RecordedPointCloud& cloud) {
  return impl_->nextCloud(cloud);
}

bool RecordingReader::nextLaserScan(RecordedLaserScan& scan) {
  return impl_->nextLaserScan(scan);
}

void RecordingReader::rewind() {
  impl_->rewind();
}

const std::vector<RecordingSchema>& RecordingReader::schemas() const {
  return impl_->publicSchemas();
}

void RecordingReader::selectChannels(const std::vector<uint16_t>& channel_ids) {
  impl_->selectChannels(channel_ids);
}

bool RecordingReader::nextMessage(RecordedMessage& message) {
  detail::RawMessage raw;
  // At the end the caller's message is left as it was, so only the return value tells that there
  // is nothing new in it.
  if (!impl_->nextMessageByTime(raw)) {
    return false;
  }
  message.channel_id = raw.channel_id;
  message.sequence = raw.sequence;
  message.log_time_ns = raw.log_time;
  message.publish_time_ns = raw.publish_time;
  // Only the address and length are handed over, not a copy, so the message does not own its
  // bytes.
  message.data = reinterpret_cast<const uint8_t*>(raw.data.data());
  message.size = raw.data.size();
  return true;
}

std::vector<RecordingMetadata> RecordingReader::metadata() const {
  return impl_->metadata();
}

std::vector<RecordingAttachmentInfo> RecordingReader::attachments() const {
  return impl_->attachments();
}

std::vector<uint8_t> RecordingReader::readAttachment(
    const RecordingAttachmentInfo& attachment) const {
  return impl_->readAttachment(attachment);
}

std::vector<RecordedTransform> RecordingReader::frameTransforms() const {
  // Salvage is off, unlike in recoverRecording(), and the warning about an unfinished file is
  // turned off for this second opening.
  detail::RecordingReaderImpl own(path(), {.salvage = false, .warn_unfinished = false});
  std::vector<RecordedTransform> frames;  // the newest of each child frame
  std::vector<RecordedTransform> decoded;
  for (const RecordingChannel& channel : own.channels()) {
    // Both have to match: the schema name alone does not say how the bytes are encoded, and the
    // decoder below reads protobuf.
    if (channel.schema_name != kFrameTransformsSchemaName ||
        channel.message_encoding != "protobuf") {
      continue;
    }
    // One channel at a time, so that index counts the messages of this topic alone and the error
    // can point at the right one, starting from 1.
    own.setChannelFilter(std::vector<uint16_t>{channel.id});
    detail::RawMessage message;
    uint64_t index = 0;
    while (own.nextMessage(message)) {
      ++index;
      // The vector is reused between messages; without the clear, transforms of earlier messages
      // would be merged again.
      decoded.clear();
      // One message that does not decode fails the whole call; no partial list is returned.
      if (!detail::decodeFrameTransforms(message.data, message.log_time, decoded)) {
        detail::throwDamaged(path(), "message " + std::to_string(index) + " on topic \"" +
                                         channel.topic + "\" is not a foxglove.FrameTransforms");
      }
      for (RecordedTransform& t : decoded) {
        auto same = std::find_if(frames.begin(), frames.end(), [&](const RecordedTransform& f) {
          // The child's name alone is the key, since a frame has one parent in a transform tree. A
          // later "map" to "lidar" therefore replaces an earlier "base" to "lidar" and keeps its
          // place in the list.
          return f.child_frame == t.child_frame;
        });
        if (same != frames.end()) {
          *same = std::move(t);
        } else if (frames.size() < kMaxTransformFrames) {
          // The limit counts distinct child frames, not messages: a known frame is still updated
          // when the list is full. It also bounds the linear search above.
          frames.push_back(std::move(t));
        } else {
          detail::throwUnsupported(path(), "more than " + std::to_string(kMaxTransformFrames) +
                                               " frames in its transforms");
        }
      }
    }
  }
  return frames;
}

}  // namespace tavi_lidar
