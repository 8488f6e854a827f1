/*
 * Copies what can still be read of a damaged or unfinished recording into a new, complete one. The
 * input is opened in salvage mode and checked before the output is touched; then schemas,
 * channels, messages, metadata and attachments are written in that order, with ids translated to
 * the writer's own. A failure on the way throws, and a guard removes the partial output. The
 * returned summary tells what was kept and what was lost.
 */
#include <sys/stat.h>
#include <tavi_lidar/recording_recovery.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/recorder_impl.h"
#include "detail/recording/recording_reader_impl.h"

namespace tavi_lidar {

namespace {

void check(const detail::WriteStatus& status, const std::string& output) {
  if (!status.ok()) {
    throw std::runtime_error("cannot write " + output + ": " + status.message());
  }
}

// Compares device and inode instead of the path texts, so a symbolic or hard link to the input is
// recognised as well. If either path cannot be examined, such as an output that does not exist
// yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Removes the output unless the recovery got to its end.
class OutputGuard {
 public:
  explicit OutputGuard(const std::string& path) : path_(path) {}
  ~OutputGuard() {
    if (!kept_) {
      std::remove(path_.c_str());
    }
  }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  // A reference, so the path has to outlive the guard; here it is the caller's argument.
  const std::string& path_;
  bool kept_ = false;
};

void checkClaims(const detail::RecordingReaderImpl& reader) {
  const uint64_t claimed = reader.claimedChunkBytes();
  const uint64_t stored = reader.storedChunkBytes();
  // Dividing the claim avoids the overflow that multiplying the stored size could cause. The
  // division rounds down: with a limit of 100 and 10 stored bytes, a claim of 1099 gives 10 and
  // passes, 1100 gives 11 and does not. Claims up to kClaimAllowance pass whatever the ratio.
  if (!reader.overclaimed() &&
      (claimed <= kClaimAllowance || claimed / kMaxClaimedExpansion <= stored)) {
    return;
  }
  throw RecordingError(RecordingErrorKind::UNSUPPORTED,
                       "cannot recover " + reader.path() + ": its chunks claim " +
                           std::to_string(claimed) + " bytes uncompressed from " +
                           std::to_string(stored) + " stored bytes (the chunk at " + "offset " +
                           std::to_string(reader.largestClaimOffset()) + " claims " +
                           std::to_string(reader.largestClaim()) + "), more than " +
                           std::to_string(kMaxClaimedExpansion) + " times what they store");
}

}  // namespace

RecordingRecovery recoverRecording(const std::string& input, const std::string& output) {
  detail::RecordingReaderImpl::Options options;
  options.salvage = true;
  options.warn_unfinished = false;  // the caller reports the outcome
  options.max_claimed_expansion = kMaxClaimedExpansion;
  options.claim_allowance = kClaimAllowance;
  detail::RecordingReaderImpl reader(input, options);
  // Has to come before the writer opens the output and before the guard exists: the one would
  // overwrite the recording, the other would delete it on failure.
  if (sameFile(input, output)) {
    throw std::runtime_error("cannot write " + output + ": it is the file being recovered");
  }
  checkClaims(reader);
  // Channels without messages are enough to go on; the result is then a valid recording with no
  // messages in it.
  if (reader.mcapChannels().empty() && reader.recoveredMessages() == 0) {
    throw RecordingError(RecordingErrorKind::DAMAGED,
                         "cannot recover " + input + ": it holds no complete channel or message");
  }

  detail::McapWriterOptions writer_options;
  writer_options.profile = reader.profile();
  writer_options.library = detail::recorderLibraryName();
  detail::McapWriter writer(writer_options);
  // In place before open(), so that a throw from a later step removes the file.
  OutputGuard guard(output);
  check(writer.open(output), output);

  // The writer numbers schemas and channels itself; messages follow.
  std::map<uint16_t, uint16_t> schema_ids;
  // Taken by value because addSchema() puts the new id into the schema it is given. The old id is
  // saved first, as the input's channels still refer to it.
  for (detail::McapSchema schema : reader.schemas()) {
    const uint16_t old_id = schema.id;
    check(writer.addSchema(schema), output);
    schema_ids[old_id] = schema.id;
  }
  std::map<uint16_t, uint16_t> channel_ids;
  for (detail::McapChannel channel : reader.mcapChannels()) {
    const uint16_t old_id = channel.id;
    const auto schema = schema_ids.find(channel.schema_id);
    // In MCAP a schema id of 0 means that the channel has none. A channel whose schema was lost is
    // kept that way, and its messages with it.
    channel.schema_id = schema != schema_ids.end() ? schema->second : 0;
    check(writer.addChannel(channel), output);
    channel_ids[old_id] = channel.id;
  }

  RecordingRecovery result;
  result.channels = channel_ids.size();
  result.input_finished = reader.finished();
  result.tail_lost = reader.tailLost();
  detail::RawMessage message;
  while (reader.nextMessage(message)) {
    const auto channel = channel_ids.find(message.channel_id);
    if (channel == channel_ids.end()) {
      continue;  // a message on a channel the file never defines
    }
    check(writer.write({channel->second, message.sequence, message.log_time, message.publish_time,
                        message.data.data(), message.data.size()}),
          output);
    ++result.messages;
  }
  // Whole metadata and attachment records are carried over; an attachment
  // whose data does not read back (its CRC, its bounds) is counted instead.
  for (const RecordingMetadata& metadata : reader.metadata()) {
    check(writer.addMetadata(metadata.name, metadata.entries), output);
  }
  for (const RecordingAttachmentInfo& attachment : reader.attachments()) {
    std::vector<uint8_t> data;
    try {
      data = reader.readAttachment(attachment);
    } catch (const RecordingError&) {
      ++result.attachments_not_kept;
      continue;
    }
    check(writer.addAttachment(attachment.name, attachment.media_type, attachment.log_time_ns,
                               attachment.create_time_ns, data.data(), data.size()),
          output);
  }
  // Closing can fail too, so its status is checked before the output is marked to be kept.
  check(writer.close(), output);
  // Asked again, because reading the content may have shown losses that were not known when the
  // result was first filled.
  result.tail_lost = reader.tailLost();
  result.skipped = reader.skipped();
  guard.keep();
  return result;
}

}  // namespace tavi_lidar
