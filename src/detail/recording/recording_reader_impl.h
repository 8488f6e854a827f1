#pragma once

// The reader behind RecordingReader and recoverRecording: opens a file,
// learns its channels (from the summary, or from one pass over the data
// section), and hands out its messages in file order.

#include <tavi_lidar/recording_reader.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recorder/mcap_types.h"
#include "detail/recording/data_section_walker.h"
#include "detail/recording/log_time_merger.h"
#include "detail/recording/mcap_summary.h"
#include "detail/recording/raw_message.h"
#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

class RecordingReaderImpl {
 public:
  struct Options {
    // Ignore the summary and read every complete record up to the first
    // damage (for recovering a file): damage ends the readable part
    // instead of refusing the file.
    bool salvage = false;
    // Log the warning for an unfinished file.
    bool warn_unfinished = true;
    // Non-zero: a chunk claiming more than this many times its stored
    // bytes (and more than claim_allowance) is not decompressed at opening;
    // overclaimed() names it.
    uint64_t max_claimed_expansion = 0;
    uint64_t claim_allowance = 0;
  };

  explicit RecordingReaderImpl(const std::string& path) : RecordingReaderImpl(path, Options{}) {}
  RecordingReaderImpl(const std::string& path, Options options);

  const std::string& path() const { return file_.path(); }
  const std::string& profile() const { return profile_; }
  const std::string& library() const { return library_; }
  const std::vector<McapSchema>& schemas() const { return schemas_; }
  const std::vector<McapChannel>& mcapChannels() const { return mcap_channels_; }
  const std::vector<RecordingChannel>& channels() const { return channels_; }
  bool finished() const { return finished_; }
  uint64_t recoveredMessages() const { return recovered_messages_; }
  bool tailLost() const { return tail_lost_; }
  const std::vector<RecordingSkippedRange>& skipped() const { return skipped_; }
  // What the chunks state (all of them, found at opening when the data
  // section was walked; else 0): uncompressed bytes, and stored bytes.
  uint64_t claimedChunkBytes() const { return claimed_chunk_bytes_; }
  uint64_t storedChunkBytes() const { return stored_chunk_bytes_; }
  // The chunk that claims the most, its offset and claim.
  uint64_t largestClaimOffset() const { return largest_claim_offset_; }
  uint64_t largestClaim() const { return largest_claim_; }
  // With max_claimed_expansion: a chunk past it was found (the largest
  // claim is then that chunk's or a larger one).
  bool overclaimed() const { return overclaimed_; }

  const std::vector<RecordingSchema>& publicSchemas() const { return public_schemas_; }
  // Messages of these channels only (nullopt: of every channel); starts again.
  void setChannelFilter(std::optional<std::vector<uint16_t>> channel_ids);
  // The raw layer's choice: checked ids (empty: every channel).
  void selectChannels(const std::vector<uint16_t>& channel_ids);
  std::vector<RecordingMetadata> metadata() const;
  std::vector<RecordingAttachmentInfo> attachments() const;
  std::vector<uint8_t> readAttachment(const RecordingAttachmentInfo& attachment) const;
  // In file order (the point-cloud layer, recovery).
  bool nextMessage(RawMessage& message);
  // In log-time order (the raw layer).
  bool nextMessageByTime(RawMessage& message);
  void rewind();

  const RecordingChannel& selectPointCloudChannel(const std::string& topic);
  const RecordingChannel* selectedChannel() const { return selected_; }
  bool nextCloud(RecordedPointCloud& cloud);
  bool nextLaserScan(RecordedLaserScan& scan);

 private:
  void readHeader();
  void gatherFromSummary(const McapSummary& summary);
  // Walks the data section for schemas and channels (kept where already
  // known) and the messages by channel.
  std::map<uint16_t, uint64_t> gatherByReading();
  DataSectionWalker::Options walkerOptions() const;
  // A channel names a schema not found yet.
  bool schemasMissing() const;
  // Throws UNSUPPORTED for a channel whose messages cannot be read.
  void throwIfUnsupported(const RecordingChannel& channel) const;
  // Takes the skipped ranges a walker found (each logged once).
  void absorb(const DataSectionWalker& walker);
  void absorbRange(const RecordingSkippedRange& range);
  // counts: messages by channel id; nullptr when not known.
  void buildChannels(const std::map<uint16_t, uint64_t>* counts);

  Options options_;
  RecordingFile file_;
  std::string profile_;
  std::string library_;
  uint64_t data_start_ = 0;
  uint64_t data_end_ = 0;
  bool finished_ = false;
  bool tail_lost_ = false;
  uint64_t recovered_messages_ = 0;

  std::vector<McapSchema> schemas_;
  std::vector<McapChannel> mcap_channels_;
  std::vector<RecordingChannel> channels_;
  std::map<uint64_t, std::vector<uint16_t>> chunk_channels_;
  std::vector<uint64_t> chunk_offsets_;
  std::map<uint16_t, std::string> unsupported_compressions_;
  std::vector<RecordingSkippedRange> skipped_;
  uint64_t claimed_chunk_bytes_ = 0;
  uint64_t stored_chunk_bytes_ = 0;
  uint64_t largest_claim_offset_ = 0;
  uint64_t largest_claim_ = 0;
  bool overclaimed_ = false;

  std::unique_ptr<DataSectionWalker> walker_;
  std::unique_ptr<LogTimeMerger> merger_;
  std::optional<std::vector<uint16_t>> filter_;  // sorted
  std::vector<RecordingSchema> public_schemas_;
  const RecordingChannel* selected_ = nullptr;
  uint64_t delivered_ = 0;  // messages of the selected channel so far
};

}  // namespace tavi_lidar::detail
