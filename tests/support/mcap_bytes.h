#pragma once

// MCAP files built byte by byte in a test, apart from the library's writer:
// for shapes no writer makes on purpose (unknown compressions, lying sizes,
// decompression bombs). Records are framed as the format says: opcode, u64
// little-endian content length, content.

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavi_test {

class McapBytes {
 public:
  using Bytes = std::vector<uint8_t>;

  static void u16(Bytes& b, uint16_t v) { little(b, v, 2); }
  static void u32(Bytes& b, uint32_t v) { little(b, v, 4); }
  static void u64(Bytes& b, uint64_t v) { little(b, v, 8); }
  static void str(Bytes& b, const std::string& s) {
    u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  static void record(Bytes& out, uint8_t opcode, const Bytes& content) {
    out.push_back(opcode);
    u64(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
  }

  static Bytes schema(uint16_t id, const std::string& name, const std::string& encoding,
                      const std::string& data) {
    Bytes c;
    u16(c, id);
    str(c, name);
    str(c, encoding);
    str(c, data);
    Bytes r;
    record(r, 0x03, c);
    return r;
  }
  static Bytes channel(uint16_t id, uint16_t schema_id, const std::string& topic,
                       const std::string& encoding) {
    Bytes c;
    u16(c, id);
    u16(c, schema_id);
    str(c, topic);
    str(c, encoding);
    u32(c, 0);  // no metadata
    Bytes r;
    record(r, 0x04, c);
    return r;
  }
  static Bytes message(uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                       const std::string& data) {
    Bytes c;
    u16(c, channel_id);
    u32(c, sequence);
    u64(c, log_time);
    u64(c, log_time);
    c.insert(c.end(), data.begin(), data.end());
    Bytes r;
    record(r, 0x05, c);
    return r;
  }

  // A chunk record holding `records` (uncompressed bytes), stored under
  // `compression` ("" or "zstd"; any other name stores the bytes as they
  // are). `claimed_size` replaces the uncompressed size field when set.
  static Bytes chunk(const Bytes& records, const std::string& compression, int zstd_level = 3,
                     uint64_t claimed_size = 0) {
    Bytes stored = records;
    if (compression == "zstd") {
      stored.resize(ZSTD_compressBound(records.size()));
      const size_t n =
          ZSTD_compress(stored.data(), stored.size(), records.data(), records.size(), zstd_level);
      if (ZSTD_isError(n)) {
        throw std::runtime_error("zstd compression failed");
      }
      stored.resize(n);
    }
    Bytes c;
    u64(c, 0);  // message start time
    u64(c, 0);  // message end time
    u64(c, claimed_size != 0 ? claimed_size : records.size());
    u32(c, 0);  // no CRC
    str(c, compression);
    u64(c, stored.size());
    c.insert(c.end(), stored.begin(), stored.end());
    Bytes r;
    record(r, 0x06, c);
    return r;
  }

  // Magic and header.
  static Bytes start() {
    Bytes b(kMagic, kMagic + 8);
    Bytes h;
    str(h, "");
    str(h, "hand-made");
    record(b, 0x01, h);
    return b;
  }
  // DataEnd, a footer without summary, the magic.
  static void finish(Bytes& b) {
    Bytes d;
    u32(d, 0);
    record(b, 0x0F, d);
    Bytes f;
    u64(f, 0);
    u64(f, 0);
    u32(f, 0);
    record(b, 0x02, f);
    b.insert(b.end(), kMagic, kMagic + 8);
  }

  // A chunk index for `chunk` (a record made by chunk()) at file offset
  // `offset`, naming `channels` (their message indexes are not written) and
  // the chunk's compression.
  static Bytes chunkIndex(uint64_t offset, const Bytes& chunk,
                          const std::vector<uint16_t>& channels, const std::string& compression) {
    Bytes c;
    u64(c, 0);  // message start time
    u64(c, 0);  // message end time
    u64(c, offset);
    u64(c, chunk.size());
    u32(c, static_cast<uint32_t>(channels.size() * 10));
    for (const uint16_t channel : channels) {
      u16(c, channel);
      u64(c, 0);
    }
    u64(c, 0);  // message index length
    str(c, compression);
    u64(c, 0);  // compressed size
    u64(c, 0);  // uncompressed size
    Bytes r;
    record(r, 0x08, c);
    return r;
  }

  // DataEnd, the summary records given (without a CRC), a footer pointing at
  // them, the magic.
  static void finishWithSummary(Bytes& b, const Bytes& summary) {
    Bytes d;
    u32(d, 0);
    record(b, 0x0F, d);
    const uint64_t summary_start = b.size();
    append(b, summary);
    Bytes f;
    u64(f, summary_start);
    u64(f, 0);
    u32(f, 0);
    record(b, 0x02, f);
    b.insert(b.end(), kMagic, kMagic + 8);
  }

  static void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
  }

  static std::string save(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

 private:
  static constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

  static void little(Bytes& b, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
};

}  // namespace tavi_test
