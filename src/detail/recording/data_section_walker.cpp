/*
 * Turns the data section into events by reading each record's prefix and jumping over content that
 * is not used. next() has two states: nextTopLevel() reads through cursor_ until it meets a chunk,
 * announces it and sets in_chunk_; nextInChunk() then takes records from chunk_buffer_ or from the
 * live stream until the bytes run out, announces the end and moves the cursor past the chunk.
 * skipChunk() leaves that second state early, and restart() returns to the first from anywhere.
 */
#include "detail/recording/data_section_walker.h"

#include <tavi_lidar/recording_reader.h>

#include <algorithm>
#include <cstring>
#include <string>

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

// Whole MiB, rounded down: 64 << 20 bytes give "64 MiB", and anything below 1 MiB gives "0 MiB".
std::string sizeText(uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

// `file` is held by reference, here and in the cursor's construction, so it must outlive the
// walker.
DataSectionWalker::DataSectionWalker(const RecordingFile& file, uint64_t start, uint64_t end)
    : file_(file), cursor_(file), end_(end) {
  restart(start);
}

// Works in the middle of a chunk as well: the buffer and stream keep their old contents, but
// nothing reads them until the next chunk sets them up anew.
void DataSectionWalker::restart(uint64_t start) {
  cursor_.seek(start);
  record_offset_ = start;
  saw_data_end_ = false;
  done_ = false;
  in_chunk_ = false;
}

void DataSectionWalker::readContent(uint64_t length, bool in_chunk) {
  // Tested before the resize, so a corrupt length is refused instead of causing a huge allocation.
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
  return in_chunk_ ? nextInChunk(event) : nextTopLevel(event);
}

// Outside a chunk this has no effect, so calling it after the chunk has ended does not move the
// walk.
void DataSectionWalker::skipChunk() {
  if (in_chunk_) {
    in_chunk_ = false;
    // The chunk stream reads the file at its own offsets, so the cursor still stands where the
    // chunk's records begin and has to be moved past them.
    cursor_.seek(chunk_record_end_);
  }
}

void DataSectionWalker::bufferChunk() {
  // Grown with the data really produced, so a size field that lies costs
  // no more than the data behind it.
  constexpr size_t kPiece = size_t{1} << 20;
  // Clearing keeps the capacity for later chunks. A chunk of 2.5 MiB then grows the buffer to 1, 2
  // and finally 2.5 MiB.
  chunk_buffer_.clear();
  while (chunk_.remaining() > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, chunk_.remaining()));
    const size_t at = chunk_buffer_.size();
    chunk_buffer_.resize(at + piece);
    chunk_.read(chunk_buffer_.data() + at, piece);
  }
  chunk_.finish();
  chunk_pos_ = 0;
}

// Uncompressed bytes not yet taken, whichever way the chunk is read. nextInChunk() measures each
// record against this, so both modes share the same bounds checks.
uint64_t DataSectionWalker::chunkRemaining() const {
  return chunk_buffered_ ? chunk_buffer_.size() - chunk_pos_ : chunk_.remaining();
}

// Reads through file_ and leaves the cursor alone, so the walk can go on with or without the chunk
// afterwards. Counts are added to what `counts` already holds, and a false result may leave
// partial sums in it.
bool DataSectionWalker::chunkIndexCounts(std::map<uint16_t, uint64_t>& counts) const {
  // Message index: channel id (2), entries' byte length (4), 16 bytes each.
  constexpr uint64_t kIndexFixedSize = 2 + 4;
  uint64_t at = chunk_record_end_;
  bool found = false;
  std::vector<uint8_t> fixed(kIndexFixedSize);
  while (at < end_ && end_ - at >= kRecordPrefixSize + kIndexFixedSize) {
    uint8_t prefix[kRecordPrefixSize];
    // The first record of another kind ends the run of indexes, and the counts gathered up to
    // there stand.
    if (!file_.readAt(at, prefix, sizeof(prefix)) || prefix[0] != mcap_opcode::kMessageIndex) {
      break;
    }
    const uint64_t length = littleU64(prefix + 1);
    // The loop condition guarantees room for the prefix and the fixed fields, so this subtraction
    // cannot wrap.
    if (length < kIndexFixedSize || length > end_ - at - kRecordPrefixSize ||
        !file_.readAt(at + kRecordPrefixSize, fixed.data(), fixed.size())) {
      return false;  // cut short: the chunk is read instead
    }
    const uint16_t channel = static_cast<uint16_t>(fixed[0] | (fixed[1] << 8));
    const uint32_t entries_size =
        static_cast<uint32_t>(fixed[2]) | (static_cast<uint32_t>(fixed[3]) << 8) |
        (static_cast<uint32_t>(fixed[4]) << 16) | (static_cast<uint32_t>(fixed[5]) << 24);
    // Entries are 16 bytes each: a size of 48 adds 3 messages, while 50 is refused.
    if (entries_size % 16 != 0 || entries_size > length - kIndexFixedSize) {
      return false;
    }
    counts[channel] += entries_size / 16;
    found = true;
    at += kRecordPrefixSize + length;
  }
  return found;
}

bool DataSectionWalker::nextInChunk(Event& event) {
  // The flag makes this happen once per chunk; loading again would ask a finished stream for more
  // and reset the position.
  if (chunk_buffered_ && !chunk_loaded_) {
    bufferChunk();
    chunk_loaded_ = true;
  }
  while (chunkRemaining() > 0) {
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
    // The prefix is already taken, so it no longer counts as remaining. With 100 bytes left before
    // it, a length of 91 just fits and 92 is damage.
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
    // A buffered chunk lends out its own memory without a copy. A streamed one has to be copied
    // into content_ first, and there the record size limit of readContent() applies.
    if (chunk_buffered_) {
      content = std::string_view(reinterpret_cast<const char*>(chunk_buffer_.data() + chunk_pos_),
                                 static_cast<size_t>(length));
      chunk_pos_ += static_cast<size_t>(length);
    } else {
      readContent(length, true);
      content = std::string_view(reinterpret_cast<const char*>(content_.data()), content_.size());
    }
    event = {Event::Type::kRecord, opcode, content, true, chunk_offset_};
    return true;
  }
  // A buffered chunk went through finish() when it was loaded; a streamed one can be checked only
  // now that its last byte has been read.
  if (!chunk_buffered_) {
    chunk_.finish();
  }
  in_chunk_ = false;
  cursor_.seek(chunk_record_end_);
  event = {Event::Type::kChunkEnd, mcap_opcode::kChunk, {}, false, chunk_offset_};
  return true;
}

bool DataSectionWalker::nextTopLevel(Event& event) {
  while (true) {
    const uint64_t offset = cursor_.position();
    record_offset_ = offset;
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
    // Written as a subtraction because content_start + length could wrap around for a corrupt
    // 64-bit length. The check before it ensures that end_ is not below content_start.
    if (length > end_ - content_start) {
      throwDamaged(file_.path(), "a record runs past the end of the data section");
    }
    const uint64_t record_end = content_start + length;
    // record_offset_ keeps pointing at this closing record, while the cursor stands just after its
    // prefix.
    if (opcode == mcap_opcode::kDataEnd || opcode == mcap_opcode::kFooter) {
      saw_data_end_ = true;
      done_ = true;
      return false;
    }
    if (opcode == mcap_opcode::kChunk) {
      if (length < kChunkFixedSize) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      uint8_t fixed[kChunkFixedSize];
      if (!cursor_.read(fixed, sizeof(fixed))) {
        throwDamaged(file_.path(), "a record runs past the end of the file");
      }
      ChunkStream::Chunk chunk;
      // The two times fill bytes 0 to 15 and are not used here; the size starts at 16, the CRC at
      // 24 and the name length at 28.
      chunk.uncompressed_size = littleU64(fixed + 16);
      chunk.uncompressed_crc = littleU32(fixed + 24);
      const uint32_t name_length = littleU32(fixed + 28);
      // Both bounds come before the name is allocated: a length past the record is damage, and one
      // that fits but exceeds 64 is merely unsupported.
      if (name_length > length - kChunkFixedSize) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      if (name_length > kMaxCompressionName) {
        throwUnsupported(file_.path(),
                         "a chunk's compression name of " + std::to_string(name_length) + " bytes");
      }
      std::string name(name_length, '\0');
      uint8_t size_field[8];
      // The stored size field must fit as well. With the name "zstd" the record needs at least 32
      // + 4 + 8 = 44 bytes.
      if (length - kChunkFixedSize - name_length < sizeof(size_field) ||
          !cursor_.read(name.data(), name.size()) || !cursor_.read(size_field, 8)) {
        throwDamaged(file_.path(), "a chunk is shorter than its fields");
      }
      chunk.stored_offset = cursor_.position();
      chunk.stored_size = littleU64(size_field);
      // Keeps the stream inside this record, since it later reads stored_size bytes from
      // stored_offset without knowing where the record ends.
      if (chunk.stored_size > record_end - chunk.stored_offset) {
        throwDamaged(file_.path(), "a chunk's records run past the chunk");
      }
      if (!ChunkStream::compressionFromName(name, chunk.compression)) {
        throwUnsupported(file_.path(), "chunk compression \"" + name +
                                           "\" (this reader knows zstd, lz4 and uncompressed)");
      }
      if (chunk.uncompressed_size > RecordingReader::kMaxChunkSize) {
        throwUnsupported(file_.path(), "a chunk of " + std::to_string(chunk.uncompressed_size) +
                                           " bytes uncompressed is larger than the limit of " +
                                           sizeText(RecordingReader::kMaxChunkSize));
      }
      // Prepares the stream without decompressing anything, though an uncompressed chunk with two
      // different sizes already throws here.
      chunk_.begin(file_, chunk);
      // Decompressed on the first record asked for: a skipped chunk costs nothing.
      chunk_buffered_ = chunk.uncompressed_size <= kWholeChunkSize;
      chunk_loaded_ = false;
      in_chunk_ = true;
      chunk_offset_ = offset;
      // Kept because reading the chunk does not move the cursor; the end event, skipChunk() and
      // the index lookup all start from this offset.
      chunk_record_end_ = record_end;
      event = {Event::Type::kChunkBegin, opcode, {}, false, offset};
      return true;
    }
    if (!isUsed(opcode)) {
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
