#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/recorder/write_status.h"

struct ZSTD_CCtx_s;

namespace tavi_lidar::detail {

// Compresses whole buffers into single zstd frames (content size included),
// reusing one compression context and one output buffer.
class ZstdCompressor {
 public:
  explicit ZstdCompressor(int level);
  ~ZstdCompressor();
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  // On success output() holds the frame until the next call.
  WriteStatus compress(const uint8_t* data, size_t size);
  const std::vector<uint8_t>& output() const { return output_; }

 private:
  ZSTD_CCtx_s* context_ = nullptr;
  int level_;
  std::vector<uint8_t> output_;
};

}  // namespace tavi_lidar::detail
