#pragma once

// A recording opened for reading: a regular file, read with sized reads at
// explicit offsets. Anything else (a FIFO, a device, a directory) is refused
// when it is opened, before a byte is read from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar::detail {

class RecordingFile {
 public:
  // Throws RecordingError: CANNOT_OPEN or NOT_REGULAR_FILE.
  explicit RecordingFile(const std::string& path);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  const std::string& path() const { return path_; }
  // The size when the file was opened; nothing past it is read.
  uint64_t size() const { return size_; }

  // Reads exactly `count` bytes at `offset`; false when the file ends
  // first. Throws RecordingError (CANNOT_OPEN) for a failing read.
  bool readAt(uint64_t offset, void* out, size_t count) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Sequential reads through a buffer of its own, for the many small records
// of a data section; large reads bypass the buffer.
class FileCursor {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit FileCursor(const RecordingFile& file) : file_(file) {}

  uint64_t position() const { return position_; }
  void seek(uint64_t position);
  // Exactly `count` bytes; false (position unchanged) when the file ends
  // first.
  bool read(void* out, size_t count);

 private:
  const RecordingFile& file_;
  std::vector<uint8_t> buffer_;
  uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  uint64_t position_ = 0;
};

}  // namespace tavi_lidar::detail
