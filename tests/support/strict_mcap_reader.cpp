/*
 * Checks an MCAP file held in memory and serves its messages from the same bytes. Construction
 * validates both magics, then the footer and its summary CRC, and then makes a first scan that
 * parses each record up to DataEnd and collects the header strings, schemas, channels and message
 * count. Those results move into the members once the scan has succeeded, so a failure leaves no
 * reader behind. Each later visit scans the data section again, decompressing chunks as it meets
 * them rather than keeping them. Bounds checks sit in Cursor, which turns a read past its span
 * into a McapReadError worded by the caller.
 */
#include "support/strict_mcap_reader.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace tavi_test {

namespace mcap_opcode = tavi_lidar::detail::mcap_opcode;
using tavi_lidar::detail::kMcapMagic;

namespace {

// A chunk that claims more than this when decompressed is taken as damaged
// rather than allocated.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 30;
constexpr size_t kMagicSize = sizeof(kMcapMagic);
// Footer record: opcode (1), length (8), content (20).
constexpr size_t kFooterRecordSize = 1 + 8 + 20;

// zlib takes the length as a uInt, so a large span is fed in pieces of at most 1 GiB, each
// continuing from the CRC so far. An empty span gives 0.
uint32_t crc32Of(const uint8_t* data, size_t size) {
  uint32_t crc = 0;
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<size_t>(size, 1U << 30));
    crc = static_cast<uint32_t>(::crc32(crc, data, piece));
    data += piece;
    size -= piece;
  }
  return crc;
}

// Reads little-endian fields from [data, data + size); a read past the end
// throws the error the owner chose for this span.
class Cursor {
 public:
  // The message is picked up front because the same short read means truncation at file level but
  // damage inside a record or chunk.
  Cursor(const uint8_t* data, size_t size, std::string what_if_short)
      : data_(data), size_(size), short_(std::move(what_if_short)) {}

  size_t left() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  bool atEnd() const { return pos_ == size_; }

  uint8_t u8() { return static_cast<uint8_t>(little(1)); }
  uint16_t u16() { return static_cast<uint16_t>(little(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little(4)); }
  uint64_t u64() { return little(8); }
  // Returns a pointer into the span without copying, so the underlying buffer must outlive its
  // use.
  const uint8_t* take(uint64_t count) {
    need(count);
    const uint8_t* at = data_ + pos_;
    pos_ += static_cast<size_t>(count);
    return at;
  }
  std::string string() {
    const uint32_t length = u32();
    const uint8_t* at = take(length);
    return std::string(reinterpret_cast<const char*>(at), length);
  }
  // The prefix counts bytes, not entries, so an inner cursor confines the pairs to that many bytes
  // and the loop ends when they are used up. An entry crossing that limit throws, and a repeated
  // key keeps its last value.
  std::map<std::string, std::string> stringMap() {
    const uint32_t length = u32();
    Cursor inner(take(length), length, short_);
    std::map<std::string, std::string> map;
    while (!inner.atEnd()) {
      std::string key = inner.string();
      map[std::move(key)] = inner.string();
    }
    return map;
  }

 private:
  // Comparing with what is left, rather than adding count to the position, cannot overflow even
  // for a 64-bit length read from the file. It also keeps pos_ from passing size_, which left()
  // relies on.
  void need(uint64_t count) const {
    if (count > left()) {
      throw McapReadError(short_);
    }
  }
  // Builds the value byte by byte, so the host's byte order and alignment do not matter: bytes 84
  // 03 give 0x84 + (0x03 << 8) = 900. Width must not exceed 8.
  uint64_t little(size_t width) {
    need(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += width;
    return value;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::string short_;
};

// A view of one framed record. The content is not owned: it points into the file bytes or the
// decompressed chunk.
struct Record {
  uint8_t opcode = 0;
  const uint8_t* content = nullptr;
  uint64_t length = 0;
};

// Decompresses the zstd frames of [src, src + size) into `out` and tells
// whether they hold exactly `expected` bytes. The output grows with what the
// frames really produce, so a damaged size field costs no more memory than
// the data behind it.
bool decompressZstd(const uint8_t* src, size_t size, size_t expected, std::vector<uint8_t>& out) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context) {
    throw std::bad_alloc();
  }
  // One byte of room beyond `expected` shows frames that hold more.
  const size_t limit = expected + 1;
  // Starts at four times the input or 64 KiB, whichever is larger, capped at the limit. For 1000
  // input bytes and 300000 expected, the buffer goes 65536, 131072, 262144, then 300001.
  out.resize(std::min(limit, std::max<size_t>(4 * size, 64 * 1024)));
  ZSTD_inBuffer in{src, size, 0};
  size_t produced = 0;
  size_t pending = 1;  // not 0: a frame is open (or none was read yet)
  // Used-up input is not enough to stop, since the decoder may still hold output to flush; zstd
  // returns 0 once a frame is fully decoded and flushed. Input left after a 0 starts another
  // frame.
  while (in.pos < in.size || pending != 0) {
    // A full buffer at the limit means expected + 1 bytes came out, so the frames hold too much.
    // Below the limit it only needs to grow.
    if (produced == out.size()) {
      if (out.size() == limit) {
        return false;
      }
      out.resize(std::min(limit, 2 * out.size()));
    }
    ZSTD_outBuffer sink{out.data(), out.size(), produced};
    const size_t in_before = in.pos;
    pending = ZSTD_decompressStream(context.get(), &sink, &in);
    if (ZSTD_isError(pending)) {
      return false;
    }
    const bool progressed = sink.pos != produced || in.pos != in_before;
    produced = sink.pos;
    // No progress despite free output space means the decoder is waiting for input that does not
    // exist. With a full buffer the loop must go round again to enlarge it instead.
    if (!progressed && produced < out.size()) {
      return false;  // the frame stops short
    }
  }
  out.resize(produced);
  return produced == expected;
}

// An empty file yields an empty vector, which the constructor then reports as not being MCAP.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw McapReadError("cannot open " + path + ": " + std::strerror(errno));
  }
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    throw McapReadError("cannot read " + path);
  }
  return bytes;
}

}  // namespace

StrictMcapReader::StrictMcapReader(const std::string& path)
    : StrictMcapReader(path, readWholeFile(path)) {}

StrictMcapReader::StrictMcapReader(std::string name, std::vector<uint8_t> bytes)
    : path_(std::move(name)), bytes_(std::move(bytes)) {
  // The name parameter has been moved from by now, so messages must use the member.
  const std::string& path = path_;
  const std::string not_mcap = path + " is not an MCAP file";
  const std::string truncated = path + " is truncated (the recording was not finished)";
  const size_t size = bytes_.size();
  // Comparing only as many bytes as exist separates two cases: five bytes that match the start of
  // the magic go on to be reported as truncated, while five other bytes are not MCAP. No bytes at
  // all also count as not MCAP.
  const size_t lead = std::min(size, kMagicSize);
  if (lead == 0 || std::memcmp(bytes_.data(), kMcapMagic, lead) != 0) {
    throw McapReadError(not_mcap);
  }
  // The smallest size accepted is 8 + 29 + 8 = 45 bytes. Testing it first keeps the subtractions
  // here and for footer_offset from wrapping below zero.
  if (size < 2 * kMagicSize + kFooterRecordSize ||
      std::memcmp(bytes_.data() + size - kMagicSize, kMcapMagic, kMagicSize) != 0) {
    throw McapReadError(truncated);
  }

  const size_t footer_offset = size - kMagicSize - kFooterRecordSize;
  Cursor footer(bytes_.data() + footer_offset, kFooterRecordSize, truncated);
  if (footer.u8() != mcap_opcode::kFooter || footer.u64() != 20) {
    throw McapReadError(truncated);
  }
  const uint64_t summary_start = footer.u64();
  (void)footer.u64();  // summary offset start
  const uint32_t summary_crc = footer.u32();
  // A summary start of 0 means there is no summary section, so the CRC then begins at the footer
  // record itself.
  const uint64_t crc_start = summary_start != 0 ? summary_start : footer_offset;
  // Must come before the CRC, whose length is computed by subtracting this start.
  if (crc_start > footer_offset) {
    throw McapReadError(path + " is damaged: the footer points past itself");
  }
  if (summary_crc != 0) {
    const auto from = static_cast<size_t>(crc_start);
    // The range runs through the footer's opcode, length and two offsets, stopping before the
    // stored CRC. In a 1000-byte file the footer starts at 963 and the range ends at 988; with a
    // summary at 900 that is 88 bytes.
    const uint32_t crc = crc32Of(bytes_.data() + from, footer_offset + 1 + 8 + 8 + 8 - from);
    if (crc != summary_crc) {
      throw McapReadError(path + " is damaged: the summary CRC does not match");
    }
  }

  // One pass over the data section checks every record and gathers the
  // schemas and channels.
  Tables tables;
  scan(nullptr, &tables);
  profile_ = std::move(tables.profile);
  library_ = std::move(tables.library);
  schemas_ = std::move(tables.schemas);
  channels_ = std::move(tables.channels);
  message_count_ = tables.message_count;
}

// Channel order decides between several matches, and the schema and the channel must both use the
// given encoding. A channel whose schema id is not in the table never matches. The pointer refers
// into channels_, so it is valid only while the reader is.
const McapChannel* StrictMcapReader::findChannel(std::string_view schema_name,
                                                 std::string_view encoding) const {
  for (const auto& channel : channels_) {
    for (const auto& schema : schemas_) {
      if (schema.id == channel.schema_id && schema.name == schema_name &&
          schema.encoding == encoding && channel.message_encoding == encoding) {
        return &channel;
      }
    }
  }
  return nullptr;
}

// Chunk checks run again on each call, but the CRC over the data section does not. An exception
// thrown by the visitor passes through to the caller.
void StrictMcapReader::forEachMessage(
    const std::function<bool(const McapReadMessage&)>& visit) const {
  scan(&visit, nullptr);
}

void StrictMcapReader::scan(const std::function<bool(const McapReadMessage&)>* visit,
                            Tables* tables) const {
  const bool first_pass = tables != nullptr;
  const std::string truncated = path_ + " is truncated (the recording was not finished)";
  const std::string damaged = path_ + " is damaged: ";
  uint64_t messages = 0;
  // Shared by the handler and both levels of walking, so one refusal from the visitor ends the
  // chunk's records and then the outer records too.
  bool stop = false;

  // Parses one record, whether loose or from a chunk; the location text only serves the error
  // message. Bytes left over after a schema's or channel's known fields are ignored.
  auto handle = [&](const Record& record, const std::string& where) {
    Cursor c(record.content, static_cast<size_t>(record.length),
             damaged + "a record " + where + " is shorter than its fields");
    switch (record.opcode) {
      case mcap_opcode::kSchema: {
        McapSchema schema;
        schema.id = c.u16();
        schema.name = c.string();
        schema.encoding = c.string();
        schema.data = c.string();
        if (schema.id == 0) {
          throw McapReadError(damaged + "a schema has id 0");
        }
        if (first_pass) {
          auto& list = tables->schemas;
          // The first schema with a given id is kept and later ones are skipped, so a schema
          // repeated in several chunks appears once. Channels follow the same rule.
          if (std::none_of(list.begin(), list.end(), [&](auto& s) { return s.id == schema.id; })) {
            list.push_back(std::move(schema));
          }
        }
        break;
      }
      case mcap_opcode::kChannel: {
        McapChannel channel;
        channel.id = c.u16();
        channel.schema_id = c.u16();
        channel.topic = c.string();
        channel.message_encoding = c.string();
        channel.metadata = c.stringMap();
        if (first_pass) {
          auto& list = tables->channels;
          if (std::none_of(list.begin(), list.end(),
                           [&](auto& ch) { return ch.id == channel.id; })) {
            list.push_back(std::move(channel));
          }
        }
        break;
      }
      case mcap_opcode::kMessage: {
        McapReadMessage message;
        message.channel_id = c.u16();
        message.sequence = c.u32();
        message.log_time = c.u64();
        message.publish_time = c.u64();
        const size_t rest = c.left();
        // A message has no length field for its payload: it is whatever remains of the record
        // after the fixed fields. The view points into the file bytes or into the chunk buffer,
        // which the next zstd chunk overwrites.
        message.data = std::string_view(reinterpret_cast<const char*>(c.take(rest)), rest);
        ++messages;
        if (visit != nullptr && !(*visit)(message)) {
          stop = true;
        }
        break;
      }
      default:
        break;  // indexes, attachments, metadata, private records
    }
  };

  // Framed records of [data, data + size), each within the span.
  auto walk = [&](const uint8_t* data, size_t size, const std::string& short_error,
                  const std::function<bool(const Record&, size_t offset)>& on_record) {
    Cursor c(data, size, short_error);
    while (!c.atEnd() && !stop) {
      const size_t offset = c.position();
      Record record;
      record.opcode = c.u8();
      record.length = c.u64();
      record.content = c.take(record.length);
      if (!on_record(record, offset)) {
        return;
      }
    }
  };

  // Reused from chunk to chunk to save allocations.
  std::vector<uint8_t> decompressed;
  bool saw_header = false;
  bool saw_data_end = false;
  const size_t body_end = bytes_.size() - kMagicSize;
  // The span reaches past the data section to the trailing magic, so it is the DataEnd record that
  // normally ends the walk before the summary.
  walk(bytes_.data() + kMagicSize, body_end - kMagicSize, truncated,
       [&](const Record& record, size_t offset) {
         const size_t file_offset = offset + kMagicSize;
         if (!saw_header) {
           if (record.opcode != mcap_opcode::kHeader) {
             throw McapReadError(path_ + " is not an MCAP file (no header record)");
           }
           saw_header = true;
           Cursor h(record.content, static_cast<size_t>(record.length),
                    damaged + "the header is shorter than its fields");
           if (first_pass) {
             tables->profile = h.string();
             tables->library = h.string();
           }
           return true;
         }
         if (record.opcode == mcap_opcode::kDataEnd) {
           Cursor d(record.content, static_cast<size_t>(record.length),
                    damaged + "the data end record is short");
           const uint32_t crc = d.u32();
           // Covers everything from the leading magic up to the DataEnd record, hence the file
           // offset. It is done on the first pass only, as it hashes the whole section.
           if (first_pass && crc != 0 && crc32Of(bytes_.data(), file_offset) != crc) {
             throw McapReadError(damaged + "the data section CRC does not match");
           }
           saw_data_end = true;
           return false;
         }
         if (record.opcode == mcap_opcode::kFooter) {
           throw McapReadError(damaged + "the data section has no end record");
         }
         if (record.opcode != mcap_opcode::kChunk) {
           handle(record, "in the data section");
           return true;
         }
         Cursor k(record.content, static_cast<size_t>(record.length),
                  damaged + "a chunk is shorter than its fields");
         (void)k.u64();  // message start time
         (void)k.u64();  // message end time
         const uint64_t uncompressed_size = k.u64();
         const uint32_t uncompressed_crc = k.u32();
         const std::string compression = k.string();
         const uint64_t records_size = k.u64();
         const uint8_t* records = k.take(records_size);
         // Checked before any decompression, so the buffer limit of expected + 1 cannot overflow.
         if (uncompressed_size > kMaxChunkSize) {
           throw McapReadError(damaged + "a chunk claims " + std::to_string(uncompressed_size) +
                               " bytes");
         }
         const uint8_t* plain = records;
         if (compression == "zstd") {
           if (!decompressZstd(records, static_cast<size_t>(records_size),
                               static_cast<size_t>(uncompressed_size), decompressed)) {
             throw McapReadError(damaged + "a zstd chunk does not decompress to its size");
           }
           plain = decompressed.data();
         } else if (compression.empty()) {
           if (records_size != uncompressed_size) {
             throw McapReadError(damaged + "a stored chunk's size does not match");
           }
         } else {
           throw McapReadError(damaged + "chunk compression \"" + compression +
                               "\" is not supported");
         }
         const auto plain_size = static_cast<size_t>(uncompressed_size);
         if (uncompressed_crc != 0 && crc32Of(plain, plain_size) != uncompressed_crc) {
           throw McapReadError(damaged + "a chunk CRC does not match");
         }
         walk(plain, plain_size, damaged + "a record runs past the end of its chunk",
              [&](const Record& inner, size_t) {
                handle(inner, "in a chunk");
                return !stop;
              });
         return !stop;
       });
  // A stopped visit has not reached DataEnd, so the completeness checks below would wrongly fail.
  if (stop) {
    return;
  }
  if (!saw_header) {
    throw McapReadError(path_ + " is not an MCAP file (no header record)");
  }
  if (!saw_data_end) {
    throw McapReadError(truncated);
  }
  if (first_pass) {
    tables->message_count = messages;
  }
}

}  // namespace tavi_test
