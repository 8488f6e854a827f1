/*
 * Turns a lidar scan into a serialised point cloud message by converting it to points and encoding
 * those, and gives out the schema that goes with it.
 */
#include <tavi_lidar/point_cloud_message.h>

#include "detail/recorder/point_cloud_conversion.h"

namespace tavi_lidar {

// Runs the full conversion just to count, so it costs as much as converting for a message.
size_t pointCloudPointCount(const LidarScan& scan) {
  return detail::scanToPoints(scan).size();
}

std::string serializePointCloudMessage(const LidarScan& scan, int64_t time_ns) {
  return detail::serializePointCloud(detail::scanToPoints(scan), time_ns);
}

std::string serializePointCloudMessage(const LidarScan& scan, int64_t time_ns,
                                       const std::string& frame_id) {
  return detail::serializePointCloud(detail::scanToPoints(scan), time_ns, frame_id);
}

const std::string& pointCloudSchemaData() {
  static const std::string data = detail::pointCloudFileDescriptorSet();
  return data;
}

}  // namespace tavi_lidar
