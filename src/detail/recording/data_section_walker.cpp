/*
 * Walks the MCAP records between two file offsets and hands them out as events: a chunk's begin,
 * its records, its end, records outside chunks, and skipped stretches. next() goes to
 * nextTopLevel() or, while in_chunk_ is set, to nextInChunk(), which reads small chunks from a
 * buffer and large ones as a stream. With skip_damage set, a DAMAGED error is turned into a
 * skipped range, and the walk resumes where resumeAfter() finds a believable record. Record
 * content points into buffers that are reused, so it must be used before the next call.
 */
#include "detail/recording/data_section_walker.h"

#include <tavi_lidar/recording_reader.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "detail/recorder/mcap_types.h"
#include "detail/recording/field_reader.h"
#include "detail/recording/read_failure.h"

namespace tavi_lidar::detail {

namespace {

// Record framing: opcode (1) + content length (8).
constexpr size_t kRecordPrefixSize = 1 + 8;
// Chunk fields before the compression name: start time (8), end time (8),
// uncompressed size (8), uncompressed CRC (4), name length (4).
constexpr size_t kChunkFixedSize = 8 + 8 + 8 + 4 + 4;
// Longer compression names are no compression this reader knows.
constexpr uint32_t kMaxCompressionName = 64;

// Records whose content the reader uses; every other one is skipped unread.
bool isUsed(uint8_t opcode) {
  return opcode == mcap_opcode::kSchema || opcode == mcap_opcode::kChannel ||
         opcode == mcap_opcode::kMessage;
}

std::string sizeText(uint64_t bytes) {
  // Rounds down to whole MiB, so anything under 1 MiB reads as 0.
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

DataSectionWalker::DataSectionWalker(const RecordingFile& file, uint64_t start, uint64_t end,
                                     Options options)
    : file_(file), options_(std::move(options)), cursor_(file), end_(end) {
  restart(start);
}

// Drops a chunk that is still open, but keeps the skipped ranges gathered so far.
void DataSectionWalker::restart(uint64_t start) {
  cursor_.seek(start);
  record_offset_ = start;
  saw_data_end_ = false;
  done_ = false;
  in_chunk_ = false;
}

void DataSectionWalker::readContent(uint64_t length, bool in_chunk) {
  // Tested before the resize, so a length field that lies cannot cause a huge allocation.
  if (length > RecordingReader::kMaxRecordSize) {
    throwUnsupported(file_.path(), "a record of " + std::to_string(length) +
                                       " bytes is larger than the limit of " +
                                       sizeText(RecordingReader::kMaxRecordSize));
  }
  content_.resize(static_cast<size_t>(length));
  if (in_chunk) {
    chunk_.read(content_.data(), content_.size());
  } else if (!cursor_.read(content_.data(), content_.size())) {
    throwDamaged(file_.path(), "a record runs past the end of the file");
  }
}

bool DataSectionWalker::next(Event& event) {
  if (done_) {
    return false;
  }
  if (!options_.skip_damage) {
    return nextFramed(event);
  }
  try {
    return nextFramed(event);
  } catch (const RecordingError& e) {
    // Only damage can be stepped over; other kinds, such as an unsupported feature, still reach
    // the caller.
    if (e.kind() != RecordingErrorKind::DAMAGED) {
      throw;
    }
    // The sentence without the file's name: "<path> is damaged: <why>".
    const std::string what = e.what();
    const std::string lead = file_.path() + " is damaged: ";
    skipDamage(what.rfind(lead, 0) == 0 ? what.substr(lead.size()) : what, event);
    // skipDamage() may set done_ and still fill in a kSkipped event. That event is delivered
    // first, and the following call returns false.
    return !done_ || event.type == Event::Type::kSkipped;
  }
}

bool DataSectionWalker::nextFramed(Event& event) {
  return in_chunk_ ? nextInChunk(event) : nextTopLevel(event);
}

void DataSectionWalker::addSkipped(uint64_t offset, uint64_t length, std::optional<uint64_t> lost,
                                   const std::string& why) {
  if (!skipped_.empty()) {
    RecordingSkippedRange& last = skipped_.back();
    // Ranges that touch or overlap become one: 100 to 150 followed by 150 to 180 is kept as offset
    // 100, length 80. The first reason stays, and an unknown loss counts as 0 once a known one is
    // added.
    if (offset <= last.offset + last.length) {  // one damaged stretch, found in steps
      const uint64_t end = std::max(last.offset + last.length, offset + length);
      last.length = end - last.offset;
      if (lost) {
        last.messages_lost = last.messages_lost.value_or(0) + *lost;
      }
      return;
    }
  }
  skipped_.push_back({offset, length, lost, why});
}

void DataSectionWalker::noteDamagedRecord(const Event& event, const std::string& why) {
  // An event from inside a chunk carries the chunk's offset, not its own, so the range gets length
  // 0 and marks just the place.
  addSkipped(event.offset, event.in_chunk ? 0 : kRecordPrefixSize + event.content.size(),
             std::nullopt, why);
}

void DataSectionWalker::skipDamage(const std::string& why, Event& event) {
  // Decided before the flags are cleared below. Damage in a framed chunk is charged from the
  // chunk's start, other damage from the record at which reading stopped.
  const bool chunk = in_chunk_ || chunk_framed_;
  const uint64_t start = chunk ? chunk_offset_ : record_offset_;
  std::optional<uint64_t> lost;
  if (chunk) {
    std::map<uint16_t, uint64_t> counts;
    // The message indexes behind the chunk tell how many messages it held. If they list 100 and 40
    // were handed out before the damage, 60 are lost. Without usable indexes the loss stays
    // unknown.
    if (chunkIndexCounts(counts)) {
      uint64_t total = 0;
      for (const auto& [id, count] : counts) {
        total += count;
      }
      lost = total > chunk_messages_ ? total - chunk_messages_ : 0;
    }
  }
  in_chunk_ = false;
  chunk_framed_ = false;
  const uint64_t resume = resumeAfter(start, chunk);
  // In an unfinished file, damage with nothing readable after it is noted as a lost tail, without
  // an entry in the skipped ranges.
  if (resume >= end_ && options_.unfinished) {
    tail_lost_ = true;  // the writer died while writing it
    done_ = true;
    event = {Event::Type::kSkipped, 0, {}, false, start};
    return;
  }
  addSkipped(start, resume - start, lost, why);
  cursor_.seek(resume);
  record_offset_ = resume;
  event = {Event::Type::kSkipped, 0, {}, chunk, start};
}

// Tries the cheapest and surest places first: the end of a framed chunk, then the next chunk named
// by the indexes, then a byte-by-byte scan. The result lies after from, or is end_ when nothing is
// found, so the walk cannot circle on the same damage.
uint64_t DataSectionWalker::resumeAfter(uint64_t from, bool chunk_framed) const {
  // A chunk whose framing held: what follows it, if that is whole.
  if (chunk_framed && chunk_record_end_ > from &&
      (chunk_record_end_ == end_ || plausibleRecordAt(chunk_record_end_, 2))) {
    return chunk_record_end_;
  }
  // The search needs chunk_offsets in ascending order. It finds the first offset strictly after
  // from, so a damaged chunk is not returned as its own successor.
  const auto known =
      std::upper_bound(options_.chunk_offsets.begin(), options_.chunk_offsets.end(), from);
  if (known != options_.chunk_offsets.end() && *known < end_) {
    return *known;
  }
  // Scan for the next record that is framed as the format says.
  constexpr size_t kWindow = 256 * 1024;
  std::vector<uint8_t> window;
  for (uint64_t at = from + 1; at < end_;) {
    const auto size = static_cast<size_t>(std::min<uint64_t>(kWindow, end_ - at));
    window.resize(size);
    if (!file_.readAt(at, window.data(), size)) {
      break;
    }
    // Lets fetch() answer from the bytes already loaded rather than reading the file for each
    // candidate. The pointer must be cleared before leaving, since window is local to this method.
    scan_window_ = &window;
    scan_window_start_ = at;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t opcode = window[i];
      // The opcode range is a cheap first filter; the full test runs only on bytes that pass it.
      if (opcode >= mcap_opcode::kSchema && opcode <= mcap_opcode::kDataEnd &&
          plausibleRecordAt(at + i, 2)) {
        scan_window_ = nullptr;
        return at + i;
      }
    }
    scan_window_ = nullptr;
    at += size;
  }
  return end_;
}

bool DataSectionWalker::fetch(uint64_t at, uint8_t* out, size_t count) const {
  // A range that is not wholly inside the window is read from the file, so a record that straddles
  // two windows can still be recognised.
  if (scan_window_ != nullptr && at >= scan_window_start_ &&
      at - scan_window_start_ + count <= scan_window_->size()) {
    std::memcpy(out, scan_window_->data() + (at - scan_window_start_), count);
    return true;
  }
  return file_.readAt(at, out, count);
}

bool DataSectionWalker::plausibleRecordAt(uint64_t at, int depth) const {
  // Has to precede the subtraction of the prefix size below, which would otherwise wrap near end_.
  if (at > end_ || end_ - at < kRecordPrefixSize) {
    return false;
  }
  uint8_t prefix[kRecordPrefixSize];
  if (!fetch(at, prefix, sizeof(prefix)) || littleU64(prefix + 1) > end_ - at - kRecordPrefixSize) {
    return false;  // what most bytes that are no record fail
  }
  // Room for the longest chunk header accepted here: 9 bytes of framing, 32 of fixed fields, 64 of
  // name and 8 for the stored size, 113 in all.
  constexpr size_t kLook = kRecordPrefixSize + kChunkFixedSize + kMaxCompressionName + 8;
  uint8_t head[kLook] = {};
  // Close to end_ fewer bytes are available, so the cases below compare look with what they need
  // before trusting a field in head.
  const auto look = static_cast<size_t>(std::min<uint64_t>(kLook, end_ - at));
  if (!fetch(at, head, look)) {
    return false;
  }
  const uint8_t opcode = head[0];
  const uint64_t length = littleU64(head + 1);
  if (length > end_ - at - kRecordPrefixSize) {
    return false;
  }
  const uint8_t* content = head + kRecordPrefixSize;
  const uint64_t next = at + kRecordPrefixSize + length;
  switch (opcode) {
    case mcap_opcode::kChunk: {
      if (length < kChunkFixedSize + 8 || look < kRecordPrefixSize + kChunkFixedSize) {
        return false;
      }
      // The name length sits at 28, after two times, the uncompressed size and the CRC (8 + 8 + 8
      // + 4).
      const uint32_t name_length = littleU32(content + 28);
      if (name_length > kMaxCompressionName || length < kChunkFixedSize + name_length + 8 ||
          look < kRecordPrefixSize + kChunkFixedSize + name_length + 8) {
        return false;
      }
      const std::string name(reinterpret_cast<const char*>(content + kChunkFixedSize), name_length);
      ChunkStream::Compression compression{};
      // The stored size follows the name. With a 4-byte name it must equal length - 44: 32 bytes
      // of fixed fields, the name and the 8-byte size itself.
      const uint64_t stored = littleU64(content + kChunkFixedSize + name_length);
      const uint64_t uncompressed = littleU64(content + 16);
      // The records are the chunk's last field: the sizes must add up.
      return ChunkStream::compressionFromName(name, compression) &&
             stored == length - kChunkFixedSize - name_length - 8 &&
             uncompressed <= RecordingReader::kMaxChunkSize &&
             (compression != ChunkStream::Compression::kNone || uncompressed == stored);
    }
    case mcap_opcode::kDataEnd: {
      // Four bytes of CRC say little: the summary, the footer or the end
      // must follow.
      if (length != 4) {
        return false;
      }
      // In a finished file end_ is a boundary known from the footer, which is evidence enough. An
      // unfinished one has no such boundary, so the next record is examined.
      if (next == end_ && !options_.unfinished) {
        return true;  // where the footer says the summary starts
      }
      uint8_t after[kRecordPrefixSize];
      if (!fetch(next, after, sizeof(after))) {
        return false;
      }
      const uint8_t summary_opcode = after[0];
      const bool summary_record = summary_opcode == mcap_opcode::kFooter ||
                                  summary_opcode == mcap_opcode::kSchema ||
                                  summary_opcode == mcap_opcode::kChannel ||
                                  (summary_opcode >= mcap_opcode::kChunkIndex &&
                                   summary_opcode <= mcap_opcode::kSummaryOffset);
      // Measured against the file's size and not end_, because summary records lie beyond the data
      // section.
      return summary_record && littleU64(after + 1) <= file_.size() - next - kRecordPrefixSize;
    }
    case mcap_opcode::kFooter:
      return length == 20;
    case mcap_opcode::kMessageIndex: {
      if (length < 6 || look < kRecordPrefixSize + 6) {
        return false;
      }
      // Entries take 16 bytes each after 6 bytes of fixed fields, so three entries mean a byte
      // length of 48 and a record length of 54.
      const uint32_t entries = littleU32(content + 2);
      return entries % 16 == 0 && length == 6 + uint64_t{entries};
    }
    case mcap_opcode::kSchema:
    case mcap_opcode::kChannel:
    case mcap_opcode::kMessage:
      // Little in their framing says they are records: their fixed fields
      // must fit, and what follows must be a record too.
      return length >= (opcode == mcap_opcode::kMessage ? 22U : 14U) && depth > 0 &&
             (next == end_ || plausibleRecordAt(next, depth - 1));
    default:
      return false;
  }
}

// Leaves the open chunk without a kChunkEnd event. Its remaining records are not read and its CRC
// is not checked; outside a chunk this does nothing.
void DataSectionWalker::skipChunk() {
  if (in_chunk_) {
    in_chunk_ = false;
    cursor_.seek(chunk_record_end_);
  }
}

void DataSectionWalker::bufferChunk() {
  // Grown with the data really produced, so a size field that lies costs
  // no more than the data behind it.
  constexpr size_t kPiece = size_t{1} << 20;
  chunk_buffer_.clear();
  // Growing the buffer can move it, which is harmless because no record is handed out until
  // loading is complete. A chunk of 2.5 MiB arrives in pieces of 1, 1 and 0.5 MiB.
  while (chunk_.remaining() > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, chunk_.remaining()));
    const size_t at = chunk_buffer_.size();
    chunk_buffer_.resize(at + piece);
    chunk_.read(chunk_buffer_.data() + at, piece);
  }
  chunk_.finish();
  chunk_pos_ = 0;
}

uint64_t DataSectionWalker::chunkRemaining() const {
  // For a buffered chunk the answer means something only after bufferChunk() has run, which is why
  // nextInChunk() loads first.
  return chunk_buffered_ ? chunk_buffer_.size() - chunk_pos_ : chunk_.remaining();
}

// Counts messages per channel from the run of message index records right after the chunk, without
// moving cursor_. Needs chunk_record_end_ to be set. On false the counts may be partly filled and
// must not be used.
bool DataSectionWalker::chunkIndexCounts(std::map<uint16_t, uint64_t>& counts) const {
  // Message index: channel id (2), entries' byte length (4), 16 bytes each.
  constexpr uint64_t kIndexFixedSize = 2 + 4;
  uint64_t at = chunk_record_end_;
  bool found = false;
  std::vector<uint8_t> fixed(kIndexFixedSize);
  while (at < end_ && end_ - at >= kRecordPrefixSize + kIndexFixedSize) {
    uint8_t prefix[kRecordPrefixSize];
    // The first record of another kind ends the run; what was counted up to there still stands.
    if (!file_.readAt(at, prefix, sizeof(prefix)) || prefix[0] != mcap_opcode::kMessageIndex) {
      break;
    }
    const uint64_t length = littleU64(prefix + 1);
    if (length < kIndexFixedSize || length > end_ - at - kRecordPrefixSize ||
        !file_.readAt(at + kRecordPrefixSize, fixed.data(), fixed.size())) {
      return false;  // cut short: the chunk is read instead
    }
    const uint16_t channel = static_cast<uint16_t>(fixed[0] | (fixed[1] << 8));
    const uint32_t entries_size =
        static_cast<uint32_t>(fixed[2]) | (static_cast<uint32_t>(fixed[3]) << 8) |
        (static_cast<uint32_t>(fixed[4]) << 16) | (static_cast<uint32_t>(fixed[5]) << 24);
    if (entries_size % 16 != 0 || entries_size > length - kIndexFixedSize) {
      return false;
    }
    // Added rather than assigned, so several index records for one channel sum up. A byte length
    // of 48 adds 3 messages.
    counts[channel] += entries_size / 16;
    found = true;
    at += kRecordPrefixSize + length;
  }
  // No index at all is reported as false, so that callers do not mistake it for a chunk with no
  // messages.
  return found;
}

bool DataSectionWalker::nextInChunk(Event& event) {
  // Loading includes finish(), so a buffered chunk has passed its CRC check before its first
  // record goes out. A streamed chunk hands out records first and is checked only at its end. The
  // flag is set after loading, so a throw leaves the chunk unloaded.
  if (chunk_buffered_ && !chunk_loaded_) {
    bufferChunk();
    chunk_loaded_ = true;
  }
  while (chunkRemaining() > 0) {
    // ChunkStream::read() requires that no more than remaining() is asked for, so the prefix, and
    // later the content, is checked beforehand.
    if (chunkRemaining() < kRecordPrefixSize) {
      throwDamaged(file_.path(), "a record runs past the end of its chunk");
    }
    uint8_t prefix[kRecordPrefixSize];
    if (chunk_buffered_) {
      std::memcpy(prefix, chunk_buffer_.data() + chunk_pos_, sizeof(prefix));
      chunk_pos_ += sizeof(prefix);
    } else {
      chunk_.read(prefix, sizeof(prefix));
    }
    const uint8_t opcode = prefix[0];
    const uint64_t length = littleU64(prefix + 1);
    if (length > chunkRemaining()) {
      throwDamaged(file_.path(), "a record runs past the end of its chunk");
    }
    if (!isUsed(opcode)) {
      if (chunk_buffered_) {
        chunk_pos_ += static_cast<size_t>(length);
      } else {
        chunk_.skip(length);
      }
      continue;
    }
    std::string_view content;
    // A buffered record is viewed in place without a copy; a streamed one is copied to content_,
    // where the record size limit applies.
    if (chunk_buffered_) {
      content = std::string_view(reinterpret_cast<const char*>(chunk_buffer_.data() + chunk_pos_),
                                 static_cast<size_t>(length));
      chunk_pos_ += static_cast<size_t>(length);
    } else {
      readContent(length, true);
      content = std::string_view(reinterpret_cast<const char*>(content_.data()), content_.size());
    }
    // Counted for skipDamage(), which subtracts the messages already handed out from those the
    // indexes list.
    if (opcode == mcap_opcode::kMessage) {
      ++chunk_messages_;
    }
    event = {Event::Type::kRecord, opcode, content, true, chunk_offset_};
    return true;
  }
  // A buffered chunk was already finished when it was loaded.
  if (!chunk_buffered_) {
    chunk_.finish();
  }
  in_chunk_ = false;
  // The chunk's data did not pass through cursor_, which still stands where the records field
  // begins.
  cursor_.seek(chunk_record_end_);
  event = {Event::Type::kChunkEnd, mcap_opcode::kChunk, {}, false, chunk_offset_};
  return true;
}

bool DataSectionWalker::nextTopLevel(Event& event) {
  while (true) {
    const uint64_t offset = cursor_.position();
    // Noted before anything is read, so that a throw further down leaves skipDamage() the start of
    // the bad record.
    record_offset_ = offset;
    chunk_framed_ = false;
    // Reaching end_ this way leaves saw_data_end_ false, which tells it apart from a walk that met
    // a data end or footer record.
    if (offset >= end_) {
      done_ = true;
      return false;
    }
    uint8_t prefix[kRecordPrefixSize];
    if (end_ - offset < kRecordPrefixSize || !cursor_.read(prefix, sizeof(prefix))) {
      throwDamaged(file_.path(), "a record runs past the end of the data section");
    }
    const uint8_t opcode = prefix[0];
    const uint64_t length = littleU64(prefix + 1);
    const uint64_t content_start = offset + kRecordPrefixSize;
    // Compared by subtraction, because adding a damaged length to content_start could wrap and
    // pass.
    if (length > end_ - content_start) {
      throwDamaged(file_.path(), "a record runs past the end of the data section");
    }
    const uint64_t record_end = content_start + length;
    // A record reaching over a chunk that the chunk indexes name has a
    // damaged length.
    const auto known =
        std::upper_bound(options_.chunk_offsets.begin(), options_.chunk_offsets.end(), offset);
    // A record at 1000 that claims to reach 5000 is refused if a chunk is known at 3000. The
    // offset of the record itself does not count, so a known chunk does not clash with its own
    // entry.
    if (known != options_.chunk_offsets.end() && *known < record_end) {
      throwDamaged(file_.path(),
                   "a record runs over the chunk at offset " + std::to_string(*known));
    }
    if (opcode == mcap_opcode::kDataEnd || opcode == mcap_opcode::kFooter) {
      saw_data_end_ = true;
      done_ = true;
      return false;
    }
    if (opcode == mcap_opcode::kChunk) {
      // Framed: damage inside it ends where its length says.
      chunk_framed_ = true;
      // Set before the chunk's fields are checked, because a throw from those checks makes
      // skipDamage() and resumeAfter() use these two offsets.
      chunk_offset_ = offset;
      chunk_record_end_ = record_end;
      if (length < kChunkFixedSize) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      uint8_t fixed[kChunkFixedSize];
      if (!cursor_.read(fixed, sizeof(fixed))) {
        throwDamaged(file_.path(), "a record runs past the end of the file");
      }
      ChunkStream::Chunk chunk;
      chunk.uncompressed_size = littleU64(fixed + 16);
      chunk.uncompressed_crc = littleU32(fixed + 24);
      const uint32_t name_length = littleU32(fixed + 28);
      // Must hold before the name is subtracted from the length further down, or that subtraction
      // would wrap.
      if (name_length > length - kChunkFixedSize) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      // Checked before the string is allocated, as the length comes straight from the file.
      if (name_length > kMaxCompressionName) {
        throwUnsupported(file_.path(),
                         "a chunk's compression name of " + std::to_string(name_length) + " bytes");
      }
      std::string name(name_length, '\0');
      uint8_t size_field[8];
      if (length - kChunkFixedSize - name_length < sizeof(size_field) ||
          !cursor_.read(name.data(), name.size()) || !cursor_.read(size_field, 8)) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      chunk.stored_offset = cursor_.position();
      chunk.stored_size = littleU64(size_field);
      // The fields were shown to fit in the record, so stored_offset is not past record_end and
      // the difference cannot wrap.
      if (chunk.stored_size > record_end - chunk.stored_offset) {
        throwDamaged(file_.path(), "a chunk's records run past the chunk");
      }
      if (!ChunkStream::compressionFromName(name, chunk.compression)) {
        // The chunk is recorded as skipped with an unknown loss, and the loop goes on to the next
        // record without an event for it.
        if (options_.skip_unsupported_chunks) {
          addSkipped(offset, record_end - offset, std::nullopt,
                     "chunk compression \"" + name + "\" is not supported");
          cursor_.seek(record_end);
          continue;
        }
        throwUnsupported(file_.path(), "chunk compression \"" + name +
                                           "\" (this reader knows zstd, lz4 and uncompressed)");
      }
      if (chunk.uncompressed_size > RecordingReader::kMaxChunkSize) {
        throwUnsupported(file_.path(), "a chunk of " + std::to_string(chunk.uncompressed_size) +
                                           " bytes uncompressed is larger than the limit of " +
                                           sizeText(RecordingReader::kMaxChunkSize));
      }
      chunk_.begin(file_, chunk);
      // Decompressed on the first record asked for: a skipped chunk costs nothing.
      chunk_buffered_ = chunk.uncompressed_size <= kWholeChunkSize;
      chunk_loaded_ = false;
      in_chunk_ = true;
      chunk_offset_ = offset;
      chunk_record_end_ = record_end;
      // Starts the count for this chunk anew, so that messages from an earlier one do not lower
      // its loss.
      chunk_messages_ = 0;
      event = {Event::Type::kChunkBegin, opcode, {}, false, offset};
      event.chunk_uncompressed_size = chunk.uncompressed_size;
      event.chunk_stored_size = chunk.stored_size;
      event.chunk_start_time = littleU64(fixed);
      event.chunk_end = record_end;
      return true;
    }
    if (options_.extras && opcode == kAttachmentOpcode) {
      // Handed out unread (an attachment may be large): its reader reads it.
      cursor_.seek(record_end);
      event = {Event::Type::kRecord, opcode, {}, false, offset};
      // The content is left empty here, so the event's offset and this length are what locate the
      // attachment.
      event.record_length = length;
      return true;
    }
    if (!isUsed(opcode) && !(options_.extras && opcode == kMetadataOpcode)) {
      cursor_.seek(record_end);  // attachments, metadata, indexes, private records
      continue;
    }
    readContent(length, false);
    event = {Event::Type::kRecord, opcode,
             std::string_view(reinterpret_cast<const char*>(content_.data()), content_.size()),
             false, offset};
    return true;
  }
}

}  // namespace tavi_lidar::detail
