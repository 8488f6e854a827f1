#include "detail/recording/recording_reader_impl.h"

#include <algorithm>
#include <cstring>

#include "detail/log.h"
#include "detail/recorder/point_cloud_conversion.h"
#include "detail/recorder/point_cloud_decoding.h"
#include "detail/recording/field_reader.h"
#include "detail/recording/read_failure.h"

namespace tavi_lidar::detail {

namespace {

constexpr size_t kMagicSize = sizeof(kMcapMagic);
constexpr size_t kRecordPrefixSize = 1 + 8;
// Message fields before the data: channel id (2), sequence (4), log time
// (8), publish time (8).
constexpr size_t kMessageFieldsSize = 2 + 4 + 8 + 8;

RawMessage parseMessage(std::string_view content, const std::string& path) {
  FieldReader r(content, path, "a message record");
  RawMessage message;
  message.channel_id = r.u16();
  message.sequence = r.u32();
  message.log_time = r.u64();
  message.publish_time = r.u64();
  message.data = r.rest();
  return message;
}

template <typename Record>
void addOnce(std::vector<Record>& list, Record record) {
  if (std::none_of(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; })) {
    list.push_back(std::move(record));
  }
}

}  // namespace

RecordingReaderImpl::RecordingReaderImpl(const std::string& path, Options options)
    : options_(options), file_(path) {
  readHeader();
  const McapFooter footer = readFooter(file_);
  finished_ = footer.present;
  data_end_ = file_.size();
  if (finished_) {
    data_end_ = footer.summary_start != 0 ? footer.summary_start : footer.offset;
    if (data_end_ < data_start_ || data_end_ > footer.offset) {
      throwDamaged(path, "the footer points outside the data section");
    }
  }
  bool gathered = false;
  if (finished_ && footer.summary_start != 0 && !options_.salvage) {
    const McapSummary summary = readSummary(file_, footer);
    if (!summary.channels.empty()) {
      gatherFromSummary(summary);
      gathered = true;
    }
  }
  if (!gathered) {
    gatherByReading(!finished_ || options_.salvage);
  }
  if (!finished_ && options_.warn_unfinished) {
    TAVI_LOG_WARN("recording {} was not finished: {} messages recovered from its finished chunks{}",
                  path, recovered_messages_, tail_lost_ ? ", the unfinished rest is not read" : "");
  }
}

void RecordingReaderImpl::readHeader() {
  const std::string& path = file_.path();
  uint8_t magic[kMagicSize] = {};
  const auto lead = static_cast<size_t>(std::min<uint64_t>(file_.size(), kMagicSize));
  if (lead == 0 || !file_.readAt(0, magic, lead) || std::memcmp(magic, kMcapMagic, lead) != 0) {
    throwNotMcap(path);
  }
  uint8_t prefix[kRecordPrefixSize];
  if (!file_.readAt(kMagicSize, prefix, sizeof(prefix))) {
    throw RecordingError(RecordingErrorKind::DAMAGED,
                         path + " is truncated: it ends before its header (nothing was recorded)");
  }
  if (prefix[0] != mcap_opcode::kHeader) {
    throwNotMcap(path, "no header record");
  }
  const uint64_t length = littleU64(prefix + 1);
  if (length > RecordingReader::kMaxRecordSize) {
    throwUnsupported(path, "a header of " + std::to_string(length) + " bytes");
  }
  std::vector<uint8_t> content(static_cast<size_t>(length));
  if (!file_.readAt(kMagicSize + kRecordPrefixSize, content.data(), content.size())) {
    throw RecordingError(RecordingErrorKind::DAMAGED,
                         path + " is truncated: it ends inside its header (nothing was recorded)");
  }
  FieldReader r(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                path, "the header");
  profile_ = r.string();
  library_ = r.string();
  data_start_ = kMagicSize + kRecordPrefixSize + length;
}

void RecordingReaderImpl::gatherFromSummary(const McapSummary& summary) {
  schemas_ = summary.schemas;
  mcap_channels_ = summary.channels;
  chunk_channels_ = summary.chunk_channels;
  recovered_messages_ = summary.message_count;
  buildChannels(summary.has_statistics ? &summary.channel_message_counts : nullptr);
}

void RecordingReaderImpl::gatherByReading(bool lenient) {
  DataSectionWalker walker(file_, data_start_, data_end_);
  std::map<uint16_t, uint64_t> counts;
  std::map<uint16_t, uint64_t> pending;  // of the chunk being read
  uint64_t readable_end = data_start_;
  bool complete = false;
  try {
    DataSectionWalker::Event event;
    while (walker.next(event)) {
      using Type = DataSectionWalker::Event::Type;
      if (event.type == Type::kChunkBegin) {
        pending.clear();
        // Where the chunk's message indexes follow it and name channels
        // already defined, they give its counts: the chunk is decompressed
        // only once, when its messages are read.
        std::map<uint16_t, uint64_t> indexed;
        if (walker.chunkIndexCounts(indexed) &&
            std::all_of(indexed.begin(), indexed.end(), [&](const auto& entry) {
              return std::any_of(mcap_channels_.begin(), mcap_channels_.end(),
                                 [&](const McapChannel& c) { return c.id == entry.first; });
            })) {
          for (const auto& [id, count] : indexed) {
            counts[id] += count;
          }
          walker.skipChunk();
          readable_end = walker.position();
        }
        continue;
      }
      if (event.type == Type::kChunkEnd) {
        for (const auto& [id, count] : pending) {
          counts[id] += count;
        }
        readable_end = walker.position();
        continue;
      }
      switch (event.opcode) {
        case mcap_opcode::kSchema: {
          McapSchema schema = parseSchema(event.content, path());
          if (schema.id != 0) {  // reserved: ignored, as the format says
            addOnce(schemas_, std::move(schema));
          }
          break;
        }
        case mcap_opcode::kChannel:
          addOnce(mcap_channels_, parseChannel(event.content, path()));
          break;
        case mcap_opcode::kMessage: {
          const RawMessage message = parseMessage(event.content, path());
          ++(event.in_chunk ? pending : counts)[message.channel_id];
          break;
        }
        default:
          break;
      }
      if (!event.in_chunk) {
        readable_end = walker.position();
      }
    }
    complete = true;
  } catch (const RecordingError& e) {
    if (!lenient || e.kind() != RecordingErrorKind::DAMAGED) {
      throw;
    }
    tail_lost_ = true;
  }
  if (!complete) {
    data_end_ = readable_end;  // iteration stops where the readable part ends
  }
  recovered_messages_ = 0;
  for (const auto& [id, count] : counts) {
    recovered_messages_ += count;
  }
  buildChannels(&counts);
}

void RecordingReaderImpl::buildChannels(const std::map<uint16_t, uint64_t>* counts) {
  std::sort(mcap_channels_.begin(), mcap_channels_.end(),
            [](const McapChannel& a, const McapChannel& b) { return a.id < b.id; });
  channels_.clear();
  for (const McapChannel& c : mcap_channels_) {
    RecordingChannel channel;
    channel.id = c.id;
    channel.topic = c.topic;
    channel.message_encoding = c.message_encoding;
    const auto schema = std::find_if(schemas_.begin(), schemas_.end(),
                                     [&](const McapSchema& s) { return s.id == c.schema_id; });
    if (c.schema_id != 0 && schema != schemas_.end()) {
      channel.schema_name = schema->name;
      channel.schema_encoding = schema->encoding;
    }
    if (counts != nullptr) {
      const auto found = counts->find(c.id);
      channel.message_count = found != counts->end() ? found->second : 0;
    }
    channel.is_point_cloud = channel.schema_name == kPointCloudSchemaName &&
                             channel.schema_encoding == kPointCloudEncoding &&
                             channel.message_encoding == kPointCloudEncoding;
    channels_.push_back(std::move(channel));
  }
}

void RecordingReaderImpl::setChannelFilter(std::optional<uint16_t> channel_id) {
  filter_ = channel_id;
  rewind();
}

void RecordingReaderImpl::rewind() {
  walker_.reset();
  delivered_ = 0;
}

bool RecordingReaderImpl::nextMessage(RawMessage& message) {
  if (!walker_) {
    walker_ = std::make_unique<DataSectionWalker>(file_, data_start_, data_end_);
  }
  DataSectionWalker::Event event;
  try {
    while (walker_->next(event)) {
      using Type = DataSectionWalker::Event::Type;
      if (event.type == Type::kChunkBegin) {
        // A chunk whose index lists other channels only holds nothing asked for.
        if (filter_) {
          const auto found = chunk_channels_.find(event.offset);
          if (found != chunk_channels_.end() &&
              std::find(found->second.begin(), found->second.end(), *filter_) ==
                  found->second.end()) {
            walker_->skipChunk();
          }
        }
        continue;
      }
      if (event.type != Type::kRecord || event.opcode != mcap_opcode::kMessage) {
        continue;
      }
      if (event.content.size() < kMessageFieldsSize) {
        throwDamaged(path(), "a message record is shorter than its fields");
      }
      message = parseMessage(event.content, path());
      if (!filter_ || message.channel_id == *filter_) {
        return true;
      }
    }
  } catch (...) {
    // The walk cannot go on past damage: the reader is at its end.
    walker_ = std::make_unique<DataSectionWalker>(file_, data_end_, data_end_);
    throw;
  }
  return false;
}

const RecordingChannel& RecordingReaderImpl::selectPointCloudChannel(const std::string& topic) {
  const RecordingChannel* chosen = nullptr;
  std::string topics;
  for (const RecordingChannel& channel : channels_) {
    if (!channel.is_point_cloud) {
      continue;
    }
    topics += (topics.empty() ? "\"" : ", \"") + channel.topic + "\"";
    if (chosen == nullptr && (topic.empty() || channel.topic == topic)) {
      chosen = &channel;
    }
  }
  if (chosen == nullptr) {
    throw RecordingError(RecordingErrorKind::NO_SUCH_CHANNEL,
                         topics.empty()
                             ? path() + " holds no point-cloud channel (no channel with schema " +
                                   kPointCloudSchemaName + " in " + kPointCloudEncoding + ")"
                             : path() + " holds no point-cloud channel on topic \"" + topic +
                                   "\" (its point-cloud topics: " + topics + ")");
  }
  selected_ = chosen;
  setChannelFilter(chosen->id);
  return *chosen;
}

bool RecordingReaderImpl::nextCloud(RecordedPointCloud& cloud) {
  if (selected_ == nullptr) {
    selectPointCloudChannel("");
  }
  RawMessage message;
  if (!nextMessage(message)) {
    return false;
  }
  ++delivered_;
  cloud.points.clear();  // keeps its room: an empty message allocates nothing
  std::string why;
  const CloudDecoding result = decodePointCloudInto(
      message.data,
      [&](size_t count) {
        cloud.points.resize(count);
        return reinterpret_cast<float*>(cloud.points.data());
      },
      RecordingReader::kMaxCloudPoints, &why);
  if (result != CloudDecoding::kOk) {
    const std::string what =
        "message " + std::to_string(delivered_) + " on topic \"" + selected_->topic + "\" is " +
        (result == CloudDecoding::kUnsupported ? "a cloud of " : "not ") +
        (result == CloudDecoding::kUnsupported ? why : "a point cloud: " + why);
    walker_ = std::make_unique<DataSectionWalker>(file_, data_end_, data_end_);
    if (result == CloudDecoding::kUnsupported) {
      throwUnsupported(path(), what);
    }
    throwDamaged(path(), what);
  }
  cloud.channel_id = message.channel_id;
  cloud.sequence = message.sequence;
  cloud.log_time_ns = message.log_time;
  cloud.publish_time_ns = message.publish_time;
  cloud.topic = selected_->topic;
  cloud.frame_id = pointCloudFrameId(message.data);
  return true;
}

}  // namespace tavi_lidar::detail
