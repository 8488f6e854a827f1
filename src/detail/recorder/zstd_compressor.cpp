/*
 * Turns each buffer into one complete zstd frame, reusing a context made in the constructor, and
 * hands zstd's errors back as a WriteStatus.
 */
#include "detail/recorder/zstd_compressor.h"

#include <zstd.h>

#include <string>

namespace tavi_lidar::detail {

ZstdCompressor::ZstdCompressor(int level) : context_(ZSTD_createCCtx()), level_(level) {}

ZstdCompressor::~ZstdCompressor() {
  ZSTD_freeCCtx(context_);
}

WriteStatus ZstdCompressor::compress(const uint8_t* data, size_t size) {
  if (context_ == nullptr) {
    return WriteStatus::failure("zstd: no compression context");
  }
  size_t result = ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level_);
  if (ZSTD_isError(result)) {
    return WriteStatus::failure(std::string("zstd: ") + ZSTD_getErrorName(result));
  }
  // Sized to zstd's worst case for this input, so the single call below has room for the whole
  // frame; the last resize trims the buffer to the real length.
  output_.resize(ZSTD_compressBound(size));
  result = ZSTD_compress2(context_, output_.data(), output_.size(), data, size);
  if (ZSTD_isError(result)) {
    output_.clear();
    return WriteStatus::failure(std::string("zstd: ") + ZSTD_getErrorName(result));
  }
  output_.resize(result);
  return {};
}

}  // namespace tavi_lidar::detail
