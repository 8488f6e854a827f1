#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/recorder/write_status.h"

namespace tavi_lidar::detail {

// An output file written through a buffer of its own. Bytes reach the
// operating system when the buffer fills, on flush() and on close(); once
// handed over they survive the end of the process, killed or not.
//
// The first failed write is kept: every later write, flush or close reports
// it again, so a caller never believes bytes were stored after a gap.
// One thread at a time.
class BufferedFile {
 public:
  static constexpr size_t kDefaultBufferSize = 256 * 1024;

  explicit BufferedFile(size_t buffer_size = kDefaultBufferSize);
  ~BufferedFile();  // closes, dropping any error
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Creates the file, or truncates an existing one.
  WriteStatus open(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }

  WriteStatus write(const void* data, size_t size);
  WriteStatus flush();
  WriteStatus close();

  // The first failure, or ok.
  const WriteStatus& status() const { return error_; }

  // Bytes written so far, buffered ones included: the offset of the next byte.
  uint64_t position() const { return position_; }

 private:
  WriteStatus writeToFd(const uint8_t* data, size_t size);

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  uint64_t position_ = 0;
  WriteStatus error_;
};

}  // namespace tavi_lidar::detail
