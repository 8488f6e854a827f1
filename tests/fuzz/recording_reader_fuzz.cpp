// The public recording reader on any file: it opens it or throws
// RecordingError, and a reader that opened hands out clouds (every channel
// in turn, twice) or throws RecordingError: never anything else, never a
// read outside its buffers. The file lives in memory (memfd), so every read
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
  } catch (const tavi_lidar::RecordingError&) {
    // refused, as documented
  }
  ::close(fd);
  return 0;
}
