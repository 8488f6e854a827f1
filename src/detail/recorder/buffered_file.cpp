/*
 * Collects small writes in memory and passes them in order to a POSIX file descriptor. write()
 * fills the buffer and calls flush() when the next bytes do not fit; writeToFd() makes the system
 * calls and records their failure in error_. A negative fd_ means closed, and error_ outlives
 * close() until the next successful open().
 */
#include "detail/recorder/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavi_lidar::detail {

namespace {

std::string errnoText(int error) {
  return std::strerror(error);
}

}  // namespace

BufferedFile::BufferedFile(size_t buffer_size) : buffer_(buffer_size == 0 ? 1 : buffer_size) {}

BufferedFile::~BufferedFile() {
  (void)close();
}

WriteStatus BufferedFile::open(const std::string& path) {
  (void)close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    return WriteStatus::failure(errnoText(errno));
  }
  used_ = 0;
  position_ = 0;
  error_ = WriteStatus();
  return {};
}

WriteStatus BufferedFile::write(const void* data, size_t size) {
  if (fd_ < 0) {
    return WriteStatus::failure("file is not open");
  }
  if (!error_.ok()) {
    return error_;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  position_ += size;
  if (used_ + size <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes, size);
    used_ += size;
    return {};
  }
  // Flushing first keeps the file in order. With a 4096-byte buffer holding 4000, a write of 200
  // flushes the 4000 and is then buffered; one of 5000 goes straight out.
  if (auto status = flush(); !status.ok()) {
    return status;
  }
  if (size >= buffer_.size()) {
    return writeToFd(bytes, size);
  }
  std::memcpy(buffer_.data(), bytes, size);
  used_ = size;
  return {};
}

WriteStatus BufferedFile::flush() {
  if (fd_ < 0) {
    return WriteStatus::failure("file is not open");
  }
  if (!error_.ok()) {
    return error_;
  }
  const size_t pending = used_;
  used_ = 0;
  return writeToFd(buffer_.data(), pending);
}

WriteStatus BufferedFile::writeToFd(const uint8_t* data, size_t size) {
  // ::write may take fewer bytes than offered, so the loop resumes at the first one not taken.
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = WriteStatus::failure(errnoText(errno));
      return error_;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return {};
}

WriteStatus BufferedFile::close() {
  if (fd_ < 0) {
    return {};
  }
  WriteStatus status = flush();
  // The descriptor is closed even after a failed flush, whose error then takes precedence.
  if (::close(fd_) != 0 && status.ok()) {
    status = WriteStatus::failure(errnoText(errno));
  }
  fd_ = -1;
  used_ = 0;
  return status;
}

}  // namespace tavi_lidar::detail
