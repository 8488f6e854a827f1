/*
 * Moves a chunk's stored bytes from the file through an input buffer of at most 256 KiB into zstd,
 * lz4 or a plain copy, which write straight into the caller's memory. begin() resets the state for
 * a chunk, read() and skip() take its bytes in order while updating the running CRC and the count
 * still owed, and finish() comes last to compare both with what the chunk states. Damage is thrown
 * as an error naming the file.
 */
#include "detail/recording/chunk_stream.h"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "detail/recording/read_failure.h"

namespace tavi_lidar::detail {

namespace {

constexpr size_t kInputBufferSize = 256 * 1024;
constexpr size_t kSkipPiece = 64 * 1024;

const char* compressionName(ChunkStream::Compression compression) {
  switch (compression) {
    case ChunkStream::Compression::kZstd:
      return "zstd";
    case ChunkStream::Compression::kLz4:
      return "lz4";
    case ChunkStream::Compression::kNone:
      break;
  }
  return "uncompressed";
}

}  // namespace

// Each context stays null until the first chunk of its kind, so a file holding only zstd chunks
// never allocates an lz4 one.
struct ChunkStream::Contexts {
  ZSTD_DCtx* zstd = nullptr;
  LZ4F_dctx* lz4 = nullptr;
  ~Contexts() {
    ZSTD_freeDCtx(zstd);
    if (lz4 != nullptr) {
      LZ4F_freeDecompressionContext(lz4);
    }
  }
};

// Matching is exact, so "ZSTD" is refused. `out` is left untouched when the result is false.
bool ChunkStream::compressionFromName(const std::string& name, Compression& out) {
  if (name.empty()) {
    out = Compression::kNone;
  } else if (name == "zstd") {
    out = Compression::kZstd;
  } else if (name == "lz4") {
    out = Compression::kLz4;
  } else {
    return false;
  }
  return true;
}

ChunkStream::ChunkStream() : contexts_(std::make_unique<Contexts>()) {}

ChunkStream::~ChunkStream() = default;

void ChunkStream::damaged(const std::string& why) const {
  throwDamaged(file_->path(), why);
}

// `file` is kept by pointer, so it must outlive the reading of this chunk; `chunk` is copied.
// Calling begin() again drops whatever was left of the previous chunk.
void ChunkStream::begin(const RecordingFile& file, const Chunk& chunk) {
  file_ = &file;
  chunk_ = chunk;
  stored_read_ = 0;
  remaining_ = chunk.uncompressed_size;
  crc_ = 0;
  input_.clear();
  input_pos_ = 0;
  switch (chunk.compression) {
    case Compression::kNone:
      // finish() does not look for surplus data in an uncompressed chunk, so this check is what
      // ties the two sizes together.
      if (chunk.stored_size != chunk.uncompressed_size) {
        damaged("an uncompressed chunk states two different sizes");
      }
      break;
    case Compression::kZstd:
      if (contexts_->zstd == nullptr && (contexts_->zstd = ZSTD_createDCtx()) == nullptr) {
        throw std::bad_alloc();
      }
      // The previous chunk may have been abandoned halfway, and its half-read frame would corrupt
      // this one. A session reset drops that state and keeps the context's parameters.
      ZSTD_DCtx_reset(contexts_->zstd, ZSTD_reset_session_only);
      break;
    case Compression::kLz4:
      if (contexts_->lz4 == nullptr &&
          LZ4F_isError(LZ4F_createDecompressionContext(&contexts_->lz4, LZ4F_VERSION))) {
        throw std::bad_alloc();
      }
      LZ4F_resetDecompressionContext(contexts_->lz4);
      break;
  }
}

// Overwrites the input buffer, so it may be called only when every buffered byte is consumed. With
// 600 KiB stored, three calls load 256, 256 and 88 KiB, and a fourth returns false.
bool ChunkStream::refill() {
  if (stored_read_ == chunk_.stored_size) {
    return false;
  }
  const auto size =
      static_cast<size_t>(std::min<uint64_t>(kInputBufferSize, chunk_.stored_size - stored_read_));
  input_.resize(size);
  if (!file_->readAt(chunk_.stored_offset + stored_read_, input_.data(), size)) {
    damaged("a chunk runs past the end of the file");
  }
  stored_read_ += size;
  input_pos_ = 0;
  return true;
}

void ChunkStream::read(uint8_t* out, size_t count) {
  if (count > remaining_) {
    damaged("a record runs past the end of its chunk");
  }
  if (count == 0) {
    return;  // `out` may be null, and zlib's crc32 of null restarts the CRC
  }
  size_t done = 0;
  int stalls = 0;
  while (done < count) {
    // The decompressor is called even when no stored bytes are left, because it may still hold
    // decoded data that did not fit into an earlier output buffer.
    const bool have_input = input_pos_ < input_.size() || refill();
    const uint8_t* in = input_.data() + input_pos_;
    size_t available = input_.size() - input_pos_;
    size_t produced = 0;
    size_t consumed = 0;
    switch (chunk_.compression) {
      case Compression::kNone:
        produced = consumed = std::min(available, count - done);
        std::copy(in, in + produced, out + done);
        break;
      case Compression::kZstd: {
        ZSTD_inBuffer source{in, available, 0};
        ZSTD_outBuffer sink{out + done, count - done, 0};
        const size_t result = ZSTD_decompressStream(contexts_->zstd, &sink, &source);
        if (ZSTD_isError(result)) {
          // Such a chunk can be perfectly valid but exceeds zstd's default decoding limit, so it
          // is reported as unsupported and not as damage.
          if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
            throwUnsupported(file_->path(),
                             "a zstd chunk needs a window larger than 128 MiB to decompress");
          }
          damaged(std::string("a zstd chunk does not decompress (") + ZSTD_getErrorName(result) +
                  ")");
        }
        produced = sink.pos;
        consumed = source.pos;
        break;
      }
      case Compression::kLz4: {
        // LZ4F uses both sizes in two directions: room and input length going in, bytes written
        // and bytes consumed coming out.
        size_t sink = count - done;
        const size_t result =
            LZ4F_decompress(contexts_->lz4, out + done, &sink, in, &available, nullptr);
        if (LZ4F_isError(result)) {
          damaged(std::string("an lz4 chunk does not decompress (") + LZ4F_getErrorName(result) +
                  ")");
        }
        produced = sink;
        consumed = available;
        break;
      }
    }
    done += produced;
    input_pos_ += consumed;
    // With the stored bytes used up, one call that moves nothing is final. With input at hand, two
    // such calls in a row are tolerated and the third throws, so the loop cannot spin forever.
    if (produced == 0 && consumed == 0) {
      // Out of stored bytes, or a decompressor that no longer moves: the
      // data holds less than the chunk states.
      if (!have_input || ++stalls > 2) {
        damaged(std::string("a ") + compressionName(chunk_.compression) +
                " chunk holds less than its stated size");
      }
    } else {
      stalls = 0;
    }
  }
  // Continues from the previous call's CRC, so the result does not depend on how the chunk is cut
  // into reads.
  crc_ = static_cast<uint32_t>(::crc32(crc_, out, static_cast<uInt>(count)));
  remaining_ -= count;
}

// Skipped bytes are still produced and thrown away, because a compressed stream cannot jump ahead
// and the CRC covers them too. Skipping 150 KiB takes reads of 64, 64 and 22 KiB.
void ChunkStream::skip(uint64_t count) {
  scratch_.resize(kSkipPiece);
  while (count > 0) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(count, kSkipPiece));
    read(scratch_.data(), piece);
    count -= piece;
  }
}

void ChunkStream::finish() {
  if (remaining_ != 0) {
    damaged("a chunk's records end before its stated size");
  }
  if (chunk_.compression != Compression::kNone) {
    // Data that decompresses to more than the stated size is damage too.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const bool have_input = input_pos_ < input_.size() || refill();
      // Without input lz4 is done, while zstd gets one more call to release output it may still
      // hold.
      if (!have_input && chunk_.compression == Compression::kLz4) {
        break;
      }
      // Room for one byte is enough, since any output at this point is surplus. Input consumed
      // without output, such as a frame's end mark or checksum, is accepted and leads to another
      // attempt.
      uint8_t extra = 0;
      size_t produced = 0;
      size_t consumed = 0;
      size_t available = input_.size() - input_pos_;
      if (chunk_.compression == Compression::kZstd) {
        ZSTD_inBuffer source{input_.data() + input_pos_, available, 0};
        ZSTD_outBuffer sink{&extra, 1, 0};
        const size_t result = ZSTD_decompressStream(contexts_->zstd, &sink, &source);
        if (ZSTD_isError(result)) {
          break;  // trailing bytes that are no frame: nothing more comes out
        }
        produced = sink.pos;
        consumed = source.pos;
      } else {
        size_t sink = 1;
        const size_t result = LZ4F_decompress(contexts_->lz4, &extra, &sink,
                                              input_.data() + input_pos_, &available, nullptr);
        if (LZ4F_isError(result)) {
          break;
        }
        produced = sink;
        consumed = available;
      }
      input_pos_ += consumed;
      if (produced != 0) {
        damaged(std::string("a ") + compressionName(chunk_.compression) +
                " chunk decompresses to more than its stated size");
      }
      if (consumed == 0) {
        break;
      }
    }
  }
  if (chunk_.uncompressed_crc != 0 && crc_ != chunk_.uncompressed_crc) {
    damaged("a chunk CRC does not match");
  }
}

}  // namespace tavi_lidar::detail
