#include <tavi_lidar/version.h>

namespace tavi_lidar {

// Compiled into the library: the numbers of the build, whatever header the
// host was compiled with.
Version libraryVersion() noexcept {
  return kHeaderVersion;
}

}  // namespace tavi_lidar
