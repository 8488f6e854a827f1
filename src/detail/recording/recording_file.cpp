/*
 * Gives access to a regular file through reads at explicit offsets. RecordingFile owns the
 * descriptor and, as pread uses no shared file position, several FileCursor objects can read from
 * one file independently. A cursor keeps only a reference, so the file must outlive it. The size
 * taken at opening bounds all reads: a request beyond it returns false, whereas a failing system
 * call throws.
 */
#include "detail/recording/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tavi_lidar/recording_error.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavi_lidar::detail {

// A constructor that throws gets no destructor call, so each failure after the open closes the
// descriptor itself.
RecordingFile::RecordingFile(const std::string& path) : path_(path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then tells
  // what was opened, so the check and the reads concern the same file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw RecordingError(RecordingErrorKind::CANNOT_OPEN,
                         "cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw RecordingError(RecordingErrorKind::CANNOT_OPEN,
                         "cannot open " + path + ": " + std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd_);
    const char* what = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "not a file";
    throw RecordingError(RecordingErrorKind::NOT_REGULAR_FILE,
                         path + " is not a regular file (" + what +
                             "); recordings are read from regular files only");
  }
  size_ = static_cast<uint64_t>(info.st_size);
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool RecordingFile::readAt(uint64_t offset, void* out, size_t count) const {
  // Written as a subtraction because offset + count could overflow with an offset from a damaged
  // file. For a size of 100, offset 90 and count 20, 20 exceeds the 10 bytes left.
  if (offset > size_ || count > size_ - offset) {
    return false;
  }
  auto* at = static_cast<uint8_t*>(out);
  // pread may deliver fewer bytes than asked for, so the loop goes on with the rest.
  while (count > 0) {
    const ssize_t got = ::pread(fd_, at, count, static_cast<off_t>(offset));
    if (got < 0) {
      // A signal arrived before anything was read; the same range is tried again.
      if (errno == EINTR) {
        continue;
      }
      throw RecordingError(RecordingErrorKind::CANNOT_OPEN,
                           "cannot read " + path_ + ": " + std::strerror(errno));
    }
    if (got == 0) {
      return false;  // the file shrank under us
    }
    at += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Any position is accepted; one past the end shows up as a false from the next read. The buffer
// stays, so a move within it needs no new file access.
void FileCursor::seek(uint64_t position) {
  position_ = position;
}

bool FileCursor::read(void* out, size_t count) {
  if (count == 0) {
    return position_ <= file_.size();  // `out` may be null then
  }
  if (position_ > file_.size() || count > file_.size() - position_) {
    return false;
  }
  if (count >= kBufferSize) {
    if (!file_.readAt(position_, out, count)) {
      return false;
    }
    position_ += count;
    return true;
  }
  const uint64_t buffer_end = buffer_start_ + buffer_.size();
  // The buffer serves a request only if it holds all of it. With bytes 0 to 65535 buffered, 9
  // bytes at 65530 would end at 65539, so the buffer is refilled from 65530.
  if (position_ < buffer_start_ || position_ + count > buffer_end) {
    // Never less than count, which was checked against both kBufferSize and the bytes left in the
    // file.
    const auto fill =
        static_cast<size_t>(std::min<uint64_t>(kBufferSize, file_.size() - position_));
    buffer_.resize(fill);
    if (!file_.readAt(position_, buffer_.data(), fill)) {
      // The old contents may be partly overwritten; an empty buffer forces the next small read to
      // refill.
      buffer_.clear();
      return false;
    }
    buffer_start_ = position_;
  }
  std::memcpy(out, buffer_.data() + (position_ - buffer_start_), count);
  position_ += count;
  return true;
}

}  // namespace tavi_lidar::detail
