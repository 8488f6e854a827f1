#pragma once

// The records of one chunk as a stream of uncompressed bytes, decompressed
// (zstd, lz4 frames) or read (uncompressed) a piece at a time straight from
// the file into the caller's buffer: a chunk is never held whole, and each
// is decompressed once. The CRC of the uncompressed bytes is checked at the
// end of the chunk, and the data must hold exactly the size the chunk
// states.
//
// One stream serves every chunk of a reader in turn (the decompression
// contexts and the input buffer are kept). One thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detail/recording/recording_file.h"

namespace tavi_lidar::detail {

class ChunkStream {
 public:
  enum class Compression { kNone, kZstd, kLz4 };
  // The compression named in a chunk; false for one this reader lacks.
  static bool compressionFromName(const std::string& name, Compression& out);

  ChunkStream();
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  struct Chunk {
    uint64_t stored_offset = 0;  // file offset of the chunk's records field
    uint64_t stored_size = 0;
    Compression compression = Compression::kNone;
    uint64_t uncompressed_size = 0;
    uint32_t uncompressed_crc = 0;  // 0: not computed
  };
  void begin(const RecordingFile& file, const Chunk& chunk);

  // Uncompressed bytes left by the chunk's stated size.
  uint64_t remaining() const { return remaining_; }
  // The next `count` uncompressed bytes (count <= remaining()). Throws
  // RecordingError (DAMAGED) when the stored data does not produce them.
  void read(uint8_t* out, size_t count);
  void skip(uint64_t count);
  // At the end of the chunk's records: checks that the data ends here and
  // that the CRC matches.
  void finish();

 private:
  // Fills the input buffer from the file; false when the stored bytes are
  // used up.
  bool refill();
  [[noreturn]] void damaged(const std::string& why) const;

  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  const RecordingFile* file_ = nullptr;
  Chunk chunk_;
  uint64_t stored_read_ = 0;  // stored bytes taken from the file so far
  uint64_t remaining_ = 0;
  uint32_t crc_ = 0;
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace tavi_lidar::detail
