// Scan handling of a single-line lidar: the checks that depend on the device,
// then the assembler; a completed revolution is published.
#include <tavi_lidar/lidar_packet.h>

#include "detail/device/device_impl.h"
#include "detail/log.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

void DeviceImpl::onPointCloudDataReceived(uint8_t const* /*data*/, size_t /*length*/) {}

void DeviceImpl::onScanDataReceived(uint8_t const* data, size_t length) {
  if (type_ != LidarType::SINGLE_LINE) {
    if (streaming_ && !orphaned_) {
      TAVI_LOG_ERROR("Only model TQ410 is supported scan data");
    }
    return;
  }
  receive_path_.onScanData(data, length);
}

void DeviceImpl::mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities) {
  scan_assembler_.mergeScanData(ranges, intensities);
}

void DeviceImpl::extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                                 std::vector<uint16_t>& intensities) {
  decodeScanPoints(payload.data(), payload.size(), ranges, intensities);
}

void DeviceImpl::clearScanData() {
  scan_assembler_.clearScanData();
}

}  // namespace tavi_lidar::detail
