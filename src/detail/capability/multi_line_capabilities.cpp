/*
 * Describes one model family from constants alone: the constructor copies a compile-time table of
 * options and permissions into the inherited options_, then sets the inherited streams_. No device
 * is asked anything here. The class adds no queries of its own, so changing what the family
 * supports means editing the table or the stream list.
 */
#include "detail/capability/multi_line_capabilities.h"

#include <array>
#include <utility>

namespace tavi_lidar {
namespace {

using O = LidarOption;
using P = LidarOptionPermission;

// The size is written by hand and must match the rows: a 43rd row would not compile, while a size
// above the row count would leave value-initialized pairs at the end, which the constructor would
// insert as if they were options.
constexpr std::array<std::pair<LidarOption, LidarOptionPermission>, 42> kOptions{{
    {O::IP_ADDRESS, P::READ_WRITE},
    {O::PORT, P::READ_WRITE},
    {O::MAC_ADDRESS, P::READ_WRITE},
    {O::SUBNET_MASK, P::READ_WRITE},
    {O::SCAN_SPEED, P::READ_WRITE},
    {O::SCAN_DIRECTION, P::READ_WRITE},
    {O::TRANSFER_PROTOCOL, P::READ_WRITE},
    {O::WORK_MODE, P::READ_WRITE},
    {O::INITIATE_DEVICE_CONNECTION, P::WRITE},
    {O::SERIAL_NUMBER, P::READ_WRITE},
    {O::REBOOT, P::READ_WRITE},
    {O::FACTORY_MODE, P::READ_WRITE},
    {O::ECHO_MODE, P::READ_WRITE},
    {O::APPLY_CONFIGS, P::READ_WRITE},
    {O::ENABLE_STREAMING, P::READ_WRITE},
    {O::FILTER_LEVEL, P::READ_WRITE},
    {O::START_MCU_UPGRADE, P::READ_WRITE},
    {O::END_MCU_UPGRADE, P::WRITE},
    {O::PROJECT_ID_VERIFICATION, P::WRITE},
    {O::PRODUCT_ID_VERIFICATION, P::WRITE},
    {O::SEND_MD5_VALUE, P::WRITE},
    {O::VERIFY_MD5_VALUE, P::WRITE},
    {O::TRANSFER_FIRMWARE_UPGRADE_PACKAGE, P::WRITE},
    {O::START_FPGA_UPGRADE, P::WRITE},
    {O::END_FPGA_UPGRADE, P::WRITE},
    {O::TRANSFER_FPGA_UPGRADE_PACKAGE, P::WRITE},
    {O::START_MEMS_UPGRADE, P::WRITE},
    {O::END_MEMS_UPGRADE, P::WRITE},
    {O::MEMS_ID_VERIFICATION, P::WRITE},
    {O::SEND_MEMS_MD5_VALUE, P::WRITE},
    {O::VERIFY_MEMS_MD5_VALUE, P::WRITE},
    {O::TRANSFER_MEMS_UPGRADE_PACKAGE, P::WRITE},
    {O::PRODUCT_MODEL, P::READ},
    {O::FIRMWARE_VERSION, P::READ},
    {O::FPGA_VERSION, P::READ_WRITE},
    {O::SPIN_SPEED, P::READ},
    {O::MCU_TEMPERATURE, P::READ},
    {O::FPGA_TEMPERATURE, P::READ},
    {O::FPGA_VERSION_DATE, P::READ},
    {O::HIGH_VOLTAGE, P::READ},
    {O::APD_TEMPERATURE, P::READ},
    {O::TX_VOLTAGE, P::READ},
}};

}  // namespace

MultiLineCapabilities::MultiLineCapabilities() {
  options_.insert(kOptions.begin(), kOptions.end());
  // SCAN is listed with false rather than left out, so the map holds an explicit entry for it.
  streams_ = {{LidarStreamType::IMU, true},
              {LidarStreamType::POINT_CLOUD, true},
              {LidarStreamType::RESERVED, true},
              {LidarStreamType::SCAN, false}};
  // No frequency lists: a frequency query on a supported stream throws.
}

MultiLineCapabilities::~MultiLineCapabilities() = default;

}  // namespace tavi_lidar
