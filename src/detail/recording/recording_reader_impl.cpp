/*
 * Opens an MCAP recording, works out its channels and delivers its messages, raw or decoded as
 * clouds and laser scans. The constructor reads header and footer, settles where the data section
 * ends, and takes schemas, channels and counts from the summary or from a walk of the data
 * section. Later calls walk that same byte range: the channel filter narrows what nextMessage
 * returns, and nextCloud and nextLaserScan decode what it hands them. Changing the filter starts
 * again from the first message. Damage met on the way to messages gathers in one list shared by
 * these walks.
 */
#include "detail/recording/recording_reader_impl.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "detail/log.h"
#include "detail/recorder/point_cloud_conversion.h"
#include "detail/recording/field_reader.h"
#include "detail/recording/json_point_cloud_decoding.h"
#include "detail/recording/point_cloud_decoding.h"
#include "detail/recording/read_failure.h"
#include "detail/recording/ros2_message_decoding.h"

namespace tavi_lidar::detail {

namespace {

// foxglove.PointCloud in JSON encoding.
bool isJsonPointCloud(const RecordingChannel& channel) {
  return channel.schema_name == kPointCloudSchemaName &&
         channel.schema_encoding == kJsonSchemaEncoding &&
         channel.message_encoding == kJsonMessageEncoding;
}

constexpr size_t kMagicSize = sizeof(kMcapMagic);
// Every record starts with a one-byte opcode and a 64-bit little-endian content length.
constexpr uint64_t kRecordPrefixSize = 1 + 8;
// Message fields before the data: channel id (2), sequence (4), log time
// (8), publish time (8).
constexpr size_t kMessageFieldsSize = 2 + 4 + 8 + 8;

// The first record with an id wins and later ones are dropped. The constructor relies on this when
// it loads the summary's copies before it walks the data section.
template <typename Record>
void addOnce(std::vector<Record>& list, Record record) {
  if (std::none_of(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; })) {
    list.push_back(std::move(record));
  }
}

}  // namespace

RecordingReaderImpl::RecordingReaderImpl(const std::string& path, Options options)
    : options_(options), file_(path) {
  // Has to come first: it sets data_start_, which the footer check below and every walk need.
  readHeader();
  const McapFooter footer = readFooter(file_);
  finished_ = footer.present;
  data_end_ = file_.size();
  if (finished_) {
    // A summary_start of 0 means there is no summary, so the data section runs up to the footer
    // itself.
    data_end_ = footer.summary_start != 0 ? footer.summary_start : footer.offset;
    if (data_end_ < data_start_ || data_end_ > footer.offset) {
      if (!options_.salvage) {
        throwDamaged(path, "the footer points outside the data section");
      }
      data_end_ = footer.offset;
    }
  }
  std::optional<McapSummary> summary;
  if (finished_ && footer.summary_start != 0) {
    try {
      summary = readSummary(file_, footer);
    } catch (const RecordingError& e) {
      // Salvage forgives damage in the summary but no other kind of error. The summary then stays
      // empty and everything is gathered from the data section.
      if (!options_.salvage || e.kind() != RecordingErrorKind::DAMAGED) {
        throw;
      }
    }
  }
  if (summary) {
    // Taken over even when the channels are not: walkerOptions() passes both on, so they must be
    // set before the first walk.
    chunk_offsets_ = summary->chunk_offsets;
    unsupported_compressions_ = summary->unsupported_compressions;
  }
  // The quick way to open: the summary's channels are taken as they stand. Salvage does not rely
  // on them alone and reads the data section as well.
  if (summary && !summary->channels.empty() && !options_.salvage) {
    gatherFromSummary(*summary);
    if (schemasMissing()) {
      // A summary may repeat the channels without their schemas: those are
      // in the data section.
      const std::map<uint16_t, uint64_t> counts = gatherByReading();
      // The walk was needed for the schemas, which addOnce put beside the summary's. Its counts
      // serve only when the summary has no statistics.
      buildChannels(summary->has_statistics ? &summary->channel_message_counts : &counts);
    }
  } else {
    if (summary) {
      // Whole copies kept at the end: they stand in for damaged ones.
      schemas_ = summary->schemas;
      mcap_channels_ = summary->channels;
      chunk_channels_ = summary->chunk_channels;
    }
    const std::map<uint16_t, uint64_t> counts = gatherByReading();
    if (summary && !summary->channels.empty()) {
      // Beside the summary's copies, a channel only the data section has
      // is kept when messages use it (a damaged copy can look like a
      // channel of its own), and a schema when a channel uses it.
      const auto in_summary = [&](uint16_t id) {
        return std::any_of(summary->channels.begin(), summary->channels.end(),
                           [&](const McapChannel& c) { return c.id == id; });
      };
      // Channels are thinned out before schemas, because the schema test looks at the channels
      // that remain. In the other order, a schema used just by a dropped channel would stay.
      std::erase_if(mcap_channels_, [&](const McapChannel& c) {
        return !in_summary(c.id) && counts.find(c.id) == counts.end();
      });
      std::erase_if(schemas_, [&](const McapSchema& s) {
        return std::none_of(mcap_channels_.begin(), mcap_channels_.end(),
                            [&](const McapChannel& c) { return c.schema_id == s.id; });
      });
    }
    // Totals what the walk counted, so chunks it skipped or refused to decompress are not
    // included.
    recovered_messages_ = 0;
    for (const auto& [id, count] : counts) {
      recovered_messages_ += count;
    }
    buildChannels(&counts);
  }
  if (!finished_ && options_.warn_unfinished) {
    TAVI_LOG_WARN("recording {} was not finished: {} messages recovered from its finished chunks{}",
                  path, recovered_messages_, tail_lost_ ? ", the unfinished rest is not read" : "");
  }
}

// A schema id of 0 means the channel has no schema, so it does not count as missing.
bool RecordingReaderImpl::schemasMissing() const {
  return std::any_of(mcap_channels_.begin(), mcap_channels_.end(), [&](const McapChannel& c) {
    return c.schema_id != 0 &&
           std::none_of(schemas_.begin(), schemas_.end(),
                        [&](const McapSchema& s) { return s.id == c.schema_id; });
  });
}

// The opening walk, message reading, metadata() and attachments() share these options, so they
// treat damage and unsupported chunks alike. The result depends on finished_ and on what the
// summary gave, which must be settled before the first call.
DataSectionWalker::Options RecordingReaderImpl::walkerOptions() const {
  DataSectionWalker::Options options;
  options.skip_damage = true;
  options.unfinished = !finished_;
  options.chunk_offsets = chunk_offsets_;
  // Chunks the summary names in a compression this reader lacks were
  // reported per channel at opening.
  options.skip_unsupported_chunks = !unsupported_compressions_.empty();
  return options;
}

// May be called again and again for the same walker: ranges already known are dropped by
// absorbRange, and tail_lost_ stays set once it is true.
void RecordingReaderImpl::absorb(const DataSectionWalker& walker) {
  tail_lost_ = tail_lost_ || walker.tailLost();
  for (const RecordingSkippedRange& range : walker.skipped()) {
    absorbRange(range);
  }
}

// A range is known by its offset alone. Damage at offset 5000 that is found at opening and met
// again after a rewind is therefore listed and logged once.
void RecordingReaderImpl::absorbRange(const RecordingSkippedRange& range) {
  const bool known = std::any_of(skipped_.begin(), skipped_.end(),
                                 [&](const auto& r) { return r.offset == range.offset; });
  if (known) {
    return;
  }
  skipped_.push_back(range);
  // Keeps the list in file order, whatever order the walks report ranges in.
  std::sort(skipped_.begin(), skipped_.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  if (options_.warn_unfinished) {
    TAVI_LOG_WARN("recording {} is damaged at offset {}: {} bytes skipped ({}){}", path(),
                  range.offset, range.length, range.reason,
                  range.messages_lost
                      ? ", " + std::to_string(*range.messages_lost) + " messages lost"
                      : std::string());
  }
}

void RecordingReaderImpl::readHeader() {
  const std::string& path = file_.path();
  uint8_t magic[kMagicSize] = {};
  // Compares as many bytes as the file has. A file of five bytes that match the start of the magic
  // passes here and is then reported as truncated by the prefix read below; an empty file or one
  // that differs is not MCAP at all.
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
  // The length comes from the file, so it is bounded before it sizes the buffer.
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
  // Uses the record's stated length and not the reader's position, so bytes after the two strings
  // are stepped over and the next record is still found.
  data_start_ = kMagicSize + kRecordPrefixSize + length;
}

void RecordingReaderImpl::gatherFromSummary(const McapSummary& summary) {
  schemas_ = summary.schemas;
  mcap_channels_ = summary.channels;
  chunk_channels_ = summary.chunk_channels;
  recovered_messages_ = summary.message_count;
  // Without statistics the counts are unknown: a null pointer leaves message_count as a new
  // channel has it, where an empty map would set it to 0.
  buildChannels(summary.has_statistics ? &summary.channel_message_counts : nullptr);
}

// Walks the whole data section, adds the schemas and channels it finds to those already held, and
// returns the messages per channel. A chunk's messages wait in `pending` and join the counts at
// its end. If three were read and a skipped range follows, those three are dropped, so a chunk
// given up midway does not count in part.
std::map<uint16_t, uint64_t> RecordingReaderImpl::gatherByReading() {
  DataSectionWalker walker(file_, data_start_, data_end_, walkerOptions());
  std::map<uint16_t, uint64_t> counts;
  std::map<uint16_t, uint64_t> pending;  // of the chunk being read
  DataSectionWalker::Event event;
  while (walker.next(event)) {
    using Type = DataSectionWalker::Event::Type;
    if (event.type == Type::kSkipped) {
      pending.clear();
      continue;
    }
    if (event.type == Type::kChunkBegin) {
      pending.clear();
      claimed_chunk_bytes_ += event.chunk_uncompressed_size;
      stored_chunk_bytes_ += event.chunk_stored_size;
      if (event.chunk_uncompressed_size > largest_claim_) {
        largest_claim_ = event.chunk_uncompressed_size;
        largest_claim_offset_ = event.offset;
      }
      // Refuses a chunk whose claimed size is out of proportion to its stored size. Dividing the
      // claim avoids the overflow a product could have. With a factor of 1000 and 10 stored bytes,
      // a claim of 10500 gives 10 and passes this test, while 11000 gives 11 and is refused.
      // Claims within claim_allowance are exempt, and a factor of 0 turns the check off.
      if (options_.max_claimed_expansion != 0 &&
          event.chunk_uncompressed_size > options_.claim_allowance &&
          event.chunk_uncompressed_size / options_.max_claimed_expansion >
              event.chunk_stored_size) {
        overclaimed_ = true;  // not worth decompressing: its claim is refused
        walker.skipChunk();
        continue;
      }
      // Where the chunk's message indexes follow it and name channels
      // already defined, they give its counts: the chunk is decompressed
      // only once, when its messages are read.
      std::map<uint16_t, uint64_t> indexed;
      // The chunk must be read after all when a schema is missing or its index names an unknown
      // channel, since the definition may lie inside it.
      if (!schemasMissing() && walker.chunkIndexCounts(indexed) &&
          std::all_of(indexed.begin(), indexed.end(), [&](const auto& entry) {
            return std::any_of(mcap_channels_.begin(), mcap_channels_.end(),
                               [&](const McapChannel& c) { return c.id == entry.first; });
          })) {
        for (const auto& [id, count] : indexed) {
          counts[id] += count;
        }
        // Needed for the counts as well as for speed: if the chunk were read now, its messages
        // would be counted a second time through `pending`.
        walker.skipChunk();
      }
      continue;
    }
    if (event.type == Type::kChunkEnd) {
      for (const auto& [id, count] : pending) {
        counts[id] += count;
      }
      pending.clear();
      continue;
    }
    try {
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
          // Messages outside chunks have no end event to wait for, so they are counted at once.
          ++(event.in_chunk ? pending : counts)[message.channel_id];
          break;
        }
        default:
          break;
      }
    } catch (const RecordingError& e) {
      if (e.kind() != RecordingErrorKind::DAMAGED) {
        throw;
      }
      // One record that does not parse is noted as damage and the walk goes on. Errors of other
      // kinds leave this method.
      walker.noteDamagedRecord(event, "a record's fields do not parse");
    }
  }
  absorb(walker);
  return counts;
}

// Rebuilds the public channels and schemas from the raw ones, both sorted by id. selected_ points
// into channels_, so this must not run once a channel has been selected. A null `counts` means
// unknown; with a map, a channel that is not in it gets 0.
void RecordingReaderImpl::buildChannels(const std::map<uint16_t, uint64_t>* counts) {
  std::sort(mcap_channels_.begin(), mcap_channels_.end(),
            [](const McapChannel& a, const McapChannel& b) { return a.id < b.id; });
  channels_.clear();
  for (const McapChannel& c : mcap_channels_) {
    RecordingChannel channel;
    channel.id = c.id;
    channel.topic = c.topic;
    channel.message_encoding = c.message_encoding;
    channel.metadata = c.metadata;
    const auto schema = std::find_if(schemas_.begin(), schemas_.end(),
                                     [&](const McapSchema& s) { return s.id == c.schema_id; });
    // A channel that names a schema nobody defined gets no schema id, so the id it shows can be
    // found among the public schemas.
    if (c.schema_id != 0 && schema != schemas_.end()) {
      channel.schema_id = c.schema_id;
      channel.schema_name = schema->name;
      channel.schema_encoding = schema->encoding;
    }
    if (counts != nullptr) {
      const auto found = counts->find(c.id);
      channel.message_count = found != counts->end() ? found->second : 0;
    }
    const auto unsupported = unsupported_compressions_.find(c.id);
    if (unsupported != unsupported_compressions_.end()) {
      channel.unsupported = "chunk compression \"" + unsupported->second +
                            "\" (this reader knows zstd, lz4 and uncompressed)";
    }
    // Three forms count as point clouds: the protobuf message, its JSON form, and the ROS 2
    // messages ros2CloudKind knows. Schema name, schema encoding and message encoding must all
    // agree, because nextCloud picks its decoder from the same three.
    channel.is_point_cloud = (channel.schema_name == kPointCloudSchemaName &&
                              channel.schema_encoding == kPointCloudEncoding &&
                              channel.message_encoding == kPointCloudEncoding) ||
                             isJsonPointCloud(channel) ||
                             ros2CloudKind(channel.schema_name, channel.schema_encoding,
                                           channel.message_encoding) != Ros2CloudKind::kNone;
    channels_.push_back(std::move(channel));
  }
  // Schemas that no channel uses are left out.
  public_schemas_.clear();
  for (const McapSchema& schema : schemas_) {
    if (std::any_of(channels_.begin(), channels_.end(),
                    [&](const RecordingChannel& c) { return c.schema_id == schema.id; })) {
      public_schemas_.push_back({schema.id, schema.name, schema.encoding, schema.data});
    }
  }
  std::sort(public_schemas_.begin(), public_schemas_.end(),
            [](const RecordingSchema& a, const RecordingSchema& b) { return a.id < b.id; });
}

// nextMessage looks ids up by binary search, so the list must be sorted. No list lets every
// channel through, whereas an empty list lets none through. The rewind is needed because a merger
// is given the filter when it is built.
void RecordingReaderImpl::setChannelFilter(std::optional<std::vector<uint16_t>> channel_ids) {
  if (channel_ids) {
    std::sort(channel_ids->begin(), channel_ids->end());
  }
  filter_ = std::move(channel_ids);
  rewind();
}

void RecordingReaderImpl::throwIfUnsupported(const RecordingChannel& channel) const {
  if (!channel.unsupported.empty()) {
    throwUnsupported(path(),
                     "the messages on topic \"" + channel.topic + "\" use " + channel.unsupported);
  }
}

void RecordingReaderImpl::selectChannels(const std::vector<uint16_t>& channel_ids) {
  // All ids are checked before anything changes, so an unknown or unsupported channel throws with
  // the earlier selection and position still in place.
  for (const uint16_t id : channel_ids) {
    const auto channel = std::find_if(channels_.begin(), channels_.end(),
                                      [&](const RecordingChannel& c) { return c.id == id; });
    if (channel == channels_.end()) {
      throw RecordingError(RecordingErrorKind::NO_SUCH_CHANNEL,
                           path() + " has no channel with id " + std::to_string(id));
    }
    throwIfUnsupported(*channel);
  }
  // Cleared so that a later nextCloud chooses a point-cloud channel anew. An empty list of ids
  // asks for all channels.
  selected_ = nullptr;
  setChannelFilter(channel_ids.empty() ? std::nullopt
                                       : std::optional<std::vector<uint16_t>>(channel_ids));
}

std::vector<RecordingMetadata> RecordingReaderImpl::metadata() const {
  DataSectionWalker::Options options = walkerOptions();
  options.extras = true;
  // A walker of its own leaves the position of nextMessage alone. Damage this walk meets is not
  // added to the reader's list.
  DataSectionWalker walker(file_, data_start_, data_end_, options);
  std::vector<RecordingMetadata> found;
  DataSectionWalker::Event event;
  while (walker.next(event)) {
    if (event.type == DataSectionWalker::Event::Type::kChunkBegin) {
      walker.skipChunk();  // metadata lies outside chunks
      continue;
    }
    if (event.type != DataSectionWalker::Event::Type::kRecord || event.opcode != kMetadataOpcode) {
      continue;
    }
    try {
      FieldReader r(event.content, path(), "a metadata record");
      RecordingMetadata metadata;
      metadata.name = r.string();
      metadata.entries = r.stringMap();
      found.push_back(std::move(metadata));
    } catch (const RecordingError&) {
      continue;  // damaged: left out
    }
  }
  return found;
}

std::vector<RecordingAttachmentInfo> RecordingReaderImpl::attachments() const {
  DataSectionWalker::Options options = walkerOptions();
  options.extras = true;
  DataSectionWalker walker(file_, data_start_, data_end_, options);
  std::vector<RecordingAttachmentInfo> found;
  DataSectionWalker::Event event;
  // log time (8), create time (8), name and media type (4 + bytes each),
  // data length (8), data, CRC (4): the fields before the data are read
  // from at most this many bytes.
  constexpr uint64_t kHeadLimit = 64 * 1024;
  std::vector<uint8_t> head;
  while (walker.next(event)) {
    if (event.type == DataSectionWalker::Event::Type::kChunkBegin) {
      walker.skipChunk();
      continue;
    }
    if (event.type != DataSectionWalker::Event::Type::kRecord ||
        event.opcode != kAttachmentOpcode) {
      continue;
    }
    // Reads just the head of the record, so listing large attachments does not load their data. A
    // record whose fields do not parse from that head is left out.
    head.resize(static_cast<size_t>(std::min(event.record_length, kHeadLimit)));
    if (!file_.readAt(event.offset + kRecordPrefixSize, head.data(), head.size())) {
      continue;
    }
    try {
      FieldReader r(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()),
                    path(), "an attachment record");
      RecordingAttachmentInfo info;
      info.offset = event.offset;
      info.log_time_ns = r.u64();
      info.create_time_ns = r.u64();
      info.name = r.string();
      info.media_type = r.string();
      info.size = r.u64();
      // The size alone is tested before the sum, which could wrap for a size near 2^64. With a
      // 5-byte name and a 10-byte media type the fields take 47 bytes, so a record of 100 bytes
      // has room for 49 bytes of data before its CRC.
      const uint64_t fields = r.position();
      // Later fields may follow the CRC: records can be longer than the
      // fields they hold.
      if (info.size > event.record_length || fields + info.size + 4 > event.record_length) {
        continue;  // its sizes do not add up: left out
      }
      found.push_back(std::move(info));
    } catch (const RecordingError&) {
      continue;
    }
  }
  return found;
}

std::vector<uint8_t> RecordingReaderImpl::readAttachment(
    const RecordingAttachmentInfo& attachment) const {
  // Comes before the arithmetic and the buffer below: it bounds the allocation and keeps the sums
  // with `size` from wrapping.
  if (attachment.size > RecordingReader::kMaxAttachmentSize) {
    throwUnsupported(path(), "an attachment of " + std::to_string(attachment.size) +
                                 " bytes is larger than the limit of " +
                                 std::to_string(RecordingReader::kMaxAttachmentSize >> 20) +
                                 " MiB");
  }
  // The fields before the data, as attachments() read them.
  const uint64_t fields = 8 + 8 + 4 + attachment.name.size() + 4 + attachment.media_type.size() + 8;
  const uint64_t start = attachment.offset + kRecordPrefixSize;
  uint8_t prefix[kRecordPrefixSize];
  // The description comes from the caller and may belong to another file or have been altered, so
  // the record is looked up again. It must be an attachment, long enough for these fields, and end
  // within the data section. The offset is tested first because adding to a huge one could wrap.
  if (attachment.offset >= data_end_ || !file_.readAt(attachment.offset, prefix, sizeof(prefix)) ||
      prefix[0] != kAttachmentOpcode || littleU64(prefix + 1) < fields + attachment.size + 4 ||
      start + fields + attachment.size + 4 > data_end_) {
    throwDamaged(path(), "no attachment \"" + attachment.name + "\" at offset " +
                             std::to_string(attachment.offset));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(fields + attachment.size + 4));
  if (!file_.readAt(start, bytes.data(), bytes.size())) {
    throwDamaged(path(), "an attachment runs past the end of the file");
  }
  const uint32_t crc = littleU32(bytes.data() + bytes.size() - 4);
  // The CRC covers the fields as well as the data, everything but its own four bytes, which is why
  // the whole record was read. A stored 0 means that no CRC was computed.
  if (crc != 0 &&
      static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size() - 4))) != crc) {
    throwDamaged(path(), "the CRC of attachment \"" + attachment.name + "\" does not match");
  }
  return {bytes.begin() + static_cast<long>(fields), bytes.end() - 4};
}

// Drops both ways of reading; the next call builds its walker or merger afresh from the start of
// the data section. The filter and the selected channel stay. delivered_ restarts so that error
// messages number the messages from 1 again.
void RecordingReaderImpl::rewind() {
  walker_.reset();
  merger_.reset();
  delivered_ = 0;
}

bool RecordingReaderImpl::nextMessageByTime(RawMessage& message) {
  if (!merger_) {
    // Built on first use, so it takes the filter in force at that moment. It keeps its own
    // position, separate from nextMessage: mixing the two calls does not continue one sequence.
    merger_ = std::make_unique<LogTimeMerger>(file_, data_start_, data_end_, walkerOptions(),
                                              filter_, chunk_channels_);
  }
  const bool more = merger_->next(message);
  // The merger's full list is gone through after each call; absorbRange ignores what it has seen.
  for (const RecordingSkippedRange& range : merger_->skipped()) {
    absorbRange(range);
  }
  tail_lost_ = tail_lost_ || merger_->tailLost();
  return more;
}

bool RecordingReaderImpl::nextMessage(RawMessage& message) {
  if (!walker_) {
    walker_ = std::make_unique<DataSectionWalker>(file_, data_start_, data_end_, walkerOptions());
  }
  DataSectionWalker::Event event;
  try {
    while (walker_->next(event)) {
      using Type = DataSectionWalker::Event::Type;
      if (event.type == Type::kSkipped) {
        absorb(*walker_);
        continue;
      }
      if (event.type == Type::kChunkBegin) {
        // A chunk whose index lists other channels only holds nothing asked for.
        if (filter_) {
          // A chunk that is not in the map has unknown contents and is read. The filter is still
          // applied to each message below, because a chunk that is kept may hold other channels
          // too.
          const auto found = chunk_channels_.find(event.offset);
          if (found != chunk_channels_.end() &&
              std::none_of(found->second.begin(), found->second.end(), [&](uint16_t id) {
                return std::binary_search(filter_->begin(), filter_->end(), id);
              })) {
            walker_->skipChunk();
          }
        }
        continue;
      }
      if (event.type != Type::kRecord || event.opcode != mcap_opcode::kMessage) {
        continue;
      }
      // Tested here because parseMessage would throw, and the handler below would then end the
      // reading. The fields take 2 + 4 + 8 + 8 = 22 bytes: a record of 21 is noted as damage and
      // passed over, one of 22 is a message without data.
      if (event.content.size() < kMessageFieldsSize) {
        walker_->noteDamagedRecord(event, "a message record is shorter than its fields");
        absorb(*walker_);
        continue;
      }
      message = parseMessage(event.content, path());
      if (!filter_ || std::binary_search(filter_->begin(), filter_->end(), message.channel_id)) {
        return true;
      }
    }
    // Takes over what the walker learned by its end, such as a lost tail, which may not have come
    // with a skip event.
    absorb(*walker_);
  } catch (...) {
    // The walk cannot go on past damage: the reader is at its end.
    walker_ = std::make_unique<DataSectionWalker>(file_, data_end_, data_end_);
    throw;
  }
  return false;
}

// Takes the first match in channels_, which is sorted by id: with an empty topic that is the
// point-cloud channel with the lowest id, and the same rule settles two channels on one topic. The
// topics are collected along the way for the error text.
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
                                   kPointCloudSchemaName + " in " + kPointCloudEncoding + ", " +
                                   kLaserScanSchemaName + " or " + kPointCloud2SchemaName + " in " +
                                   kCdrMessageEncoding + ")"
                             : path() + " holds no point-cloud channel on topic \"" + topic +
                                   "\" (its point-cloud topics: " + topics + ")");
  }
  // Thrown before selected_ changes, so a refused channel leaves the earlier selection as it was.
  throwIfUnsupported(*chosen);
  selected_ = chosen;
  setChannelFilter(std::vector<uint16_t>{chosen->id});
  return *chosen;
}

bool RecordingReaderImpl::nextCloud(RecordedPointCloud& cloud) {
  // With no channel selected, the first point-cloud channel is taken. This replaces a filter set
  // by selectChannels and goes back to the first message.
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
  const auto room = [&](size_t count) {
    cloud.points.resize(count);
    return reinterpret_cast<float*>(cloud.points.data());
  };
  const Ros2CloudKind ros2 = ros2CloudKind(selected_->schema_name, selected_->schema_encoding,
                                           selected_->message_encoding);
  const bool json = isJsonPointCloud(*selected_);
  // The decoders share one signature pattern: each asks `room` for the points and puts its reason
  // in `why`. The ROS 2 and JSON decoders also deliver the frame id; the protobuf one does not, so
  // that is read separately at the end.
  const CloudDecoding result =
      ros2 == Ros2CloudKind::kLaserScan
          ? decodeLaserScanInto(message.data, room, RecordingReader::kMaxCloudPoints, &why,
                                &cloud.frame_id)
      : ros2 == Ros2CloudKind::kPointCloud2
          ? decodePointCloud2Into(message.data, room, RecordingReader::kMaxCloudPoints, &why,
                                  &cloud.frame_id)
      : json ? decodeJsonPointCloudInto(message.data, room, RecordingReader::kMaxCloudPoints, &why,
                                        &cloud.frame_id)
             : decodePointCloudInto(message.data, room, RecordingReader::kMaxCloudPoints, &why);
  if (result != CloudDecoding::kOk) {
    const std::string what =
        "message " + std::to_string(delivered_) + " on topic \"" + selected_->topic + "\" is " +
        (result == CloudDecoding::kUnsupported ? "a cloud of " : "not ") +
        (result == CloudDecoding::kUnsupported ? why : "a point cloud: " + why);
    // A walker over an empty range puts the reader at its end: after this error, further calls
    // return false until a rewind. It must be set before the throw. The cloud's points may already
    // have been changed by then.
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
  if (ros2 == Ros2CloudKind::kNone && !json) {
    cloud.frame_id = pointCloudFrameId(message.data);
  }
  return true;
}

// Delivers the scan's own ranges and angles instead of points. It shares position, selection and
// message numbering with nextCloud, so a message read by one is not seen by the other.
bool RecordingReaderImpl::nextLaserScan(RecordedLaserScan& scan) {
  if (selected_ == nullptr) {
    selectPointCloudChannel("");
  }
  // Checked before a message is taken, so a call on a channel of another kind does not use one up.
  if (ros2CloudKind(selected_->schema_name, selected_->schema_encoding,
                    selected_->message_encoding) != Ros2CloudKind::kLaserScan) {
    throwUnsupported(path(), "topic \"" + selected_->topic + "\" holds " + selected_->schema_name +
                                 ", not " + kLaserScanSchemaName);
  }
  RawMessage message;
  if (!nextMessage(message)) {
    return false;
  }
  ++delivered_;
  LaserScanMessage decoded;
  std::string why;
  if (!decodeLaserScan(message.data, decoded, &why)) {
    // Ends the reading as nextCloud does after a message it cannot decode.
    walker_ = std::make_unique<DataSectionWalker>(file_, data_end_, data_end_);
    throwDamaged(path(), "message " + std::to_string(delivered_) + " on topic \"" +
                             selected_->topic + "\" is not a point cloud: " + why);
  }
  scan.channel_id = message.channel_id;
  scan.sequence = message.sequence;
  scan.log_time_ns = message.log_time;
  scan.publish_time_ns = message.publish_time;
  scan.topic = selected_->topic;
  scan.frame_id = std::move(decoded.frame_id);
  // The result is unsigned, so a stamp before the epoch becomes 0. The cast comes before the
  // product to make it 64 bits wide: 2 seconds and 5 nanoseconds give 2000000005.
  scan.stamp_ns = decoded.stamp_sec < 0 ? 0
                                        : static_cast<uint64_t>(decoded.stamp_sec) * 1000000000U +
                                              decoded.stamp_nanosec;
  scan.angle_min = decoded.angle_min;
  scan.angle_max = decoded.angle_max;
  scan.angle_increment = decoded.angle_increment;
  scan.time_increment = decoded.time_increment;
  scan.scan_time = decoded.scan_time;
  scan.range_min = decoded.range_min;
  scan.range_max = decoded.range_max;
  // Moved, not copied, because `decoded` is not used again.
  scan.ranges = std::move(decoded.ranges);
  scan.intensities = std::move(decoded.intensities);
  return true;
}

}  // namespace tavi_lidar::detail
