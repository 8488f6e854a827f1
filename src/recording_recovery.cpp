/*
 * Copies what can be read of a recording into a new file. The input is opened in salvage mode,
 * then schemas, channels and messages are written in that order, because channels refer to schemas
 * and messages to channels. Ids are translated at each stage through a map. A failed write ends
 * the work with a std::runtime_error from check().
 */
#include <sys/stat.h>
#include <tavi_lidar/recording_recovery.h>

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

// Compares device and inode numbers, so a different spelling of the path, a symbolic link or a
// hard link is recognised too. If either path cannot be examined, for example because the output
// does not exist yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

RecordingRecovery recoverRecording(const std::string& input, const std::string& output) {
  detail::RecordingReaderImpl::Options options;
  options.salvage = true;
  options.warn_unfinished = false;  // the caller reports the outcome
  detail::RecordingReaderImpl reader(input, options);
  // Has to come before writer.open(), which would otherwise open for writing the file that is
  // still being read.
  if (sameFile(input, output)) {
    throw std::runtime_error("cannot write " + output + ": it is the file being recovered");
  }

  detail::McapWriterOptions writer_options;
  writer_options.profile = reader.profile();
  writer_options.library = detail::recorderLibraryName();
  detail::McapWriter writer(writer_options);
  check(writer.open(output), output);

  // The writer numbers schemas and channels itself; messages follow.
  std::map<uint16_t, uint16_t> schema_ids;
  for (detail::McapSchema schema : reader.schemas()) {
    // addSchema changes the id in this copy, so the old one is saved first. If schema 7 becomes 1,
    // the map holds 7 -> 1 and channels that name 7 are given 1.
    const uint16_t old_id = schema.id;
    check(writer.addSchema(schema), output);
    schema_ids[old_id] = schema.id;
  }
  std::map<uint16_t, uint16_t> channel_ids;
  for (detail::McapChannel channel : reader.mcapChannels()) {
    const uint16_t old_id = channel.id;
    const auto schema = schema_ids.find(channel.schema_id);
    // In MCAP a schema id of 0 means that the channel has no schema.
    channel.schema_id = schema != schema_ids.end() ? schema->second : 0;
    check(writer.addChannel(channel), output);
    channel_ids[old_id] = channel.id;
  }

  RecordingRecovery result;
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
    // Counts the messages written; skipped ones are left out.
    ++result.messages;
  }
  // Checked like the writes, so a result is returned only once the output has been closed without
  // an error.
  check(writer.close(), output);
  return result;
}

}  // namespace tavi_lidar
