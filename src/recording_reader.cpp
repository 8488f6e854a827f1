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

}  // namespace tavi_lidar
