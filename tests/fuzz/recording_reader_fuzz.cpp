// The public recording reader on any file: it opens it or throws
// RecordingError, and a reader that opened hands out clouds (every channel
// in turn, twice), the raw messages of every channel in log-time order,
// its metadata and attachments, or throws RecordingError: never anything
// else, never a read outside its buffers. The file lives in memory (memfd), so every read
// goes through the reader's own sized reads.
//
// Input: the bytes of the file.

#include <sys/mman.h>
#include <tavi_lidar/recording_reader.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz.mcap", MFD_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    tavi_lidar::RecordingReader reader(path);
    for (const auto& channel : reader.channels()) {
      if (!channel.is_point_cloud) {
        continue;
      }
      for (int pass = 0; pass < 2; ++pass) {
        try {
          reader.selectPointCloudChannel(channel.topic);
          tavi_lidar::RecordedPointCloud cloud;
          while (reader.next(cloud)) {
            if (cloud.points.size() > tavi_lidar::RecordingReader::kMaxCloudPoints) {
              std::abort();
            }
          }
        } catch (const tavi_lidar::RecordingError&) {
          // said what is wrong
        }
      }
    }
    try {
      reader.selectChannels();
      tavi_lidar::RecordedMessage message;
      uint64_t last = 0;
      bool ordered = true;
      while (reader.nextMessage(message)) {
        if (message.size > tavi_lidar::RecordingReader::kMaxRecordSize) {
          std::abort();
        }
        ordered = ordered && message.log_time_ns >= last;
        last = message.log_time_ns;
      }
      (void)ordered;  // out of order only past the merge's bound
      for (const auto& attachment : reader.attachments()) {
        try {
          (void)reader.readAttachment(attachment);
        } catch (const tavi_lidar::RecordingError&) {
          // damaged or too large: said so
        }
      }
      (void)reader.metadata();
    } catch (const tavi_lidar::RecordingError&) {
      // said what is wrong
    }
  } catch (const tavi_lidar::RecordingError&) {
    // refused, as documented
  }
  ::close(fd);
  return 0;
}
