#include <tavi_lidar/recording_reader.h>

#include "detail/recording/recording_reader_impl.h"

namespace tavi_lidar {

RecordingReader::RecordingReader(const std::string& path)
    : impl_(std::make_unique<detail::RecordingReaderImpl>(path)) {}

RecordingReader::~RecordingReader() = default;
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
  if (!impl_->nextMessageByTime(raw)) {
    return false;
  }
  message.channel_id = raw.channel_id;
  message.sequence = raw.sequence;
  message.log_time_ns = raw.log_time;
  message.publish_time_ns = raw.publish_time;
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

}  // namespace tavi_lidar
