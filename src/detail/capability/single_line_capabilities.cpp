/*
 * Fills the inherited option, stream and frequency tables once, in the constructor, from constants
 * alone. The option table carries a permission for each option; the stream and frequency tables
 * must agree on which stream is supported.
 */
#include "detail/capability/single_line_capabilities.h"

#include <array>
#include <utility>

namespace tavi_lidar {
namespace {

using O = LidarOption;
using P = LidarOptionPermission;

// Compared with the multi-line table, this one has no upgrade options, adds SPECIAL_MODE and
// WARNING_INFO, and makes APPLY_CONFIGS write-only. The size must equal the number of rows, here
// 28.
constexpr std::array<std::pair<LidarOption, LidarOptionPermission>, 28> kOptions{{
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
    {O::APPLY_CONFIGS, P::WRITE},
    {O::ENABLE_STREAMING, P::READ_WRITE},
    {O::FILTER_LEVEL, P::READ_WRITE},
    {O::PRODUCT_MODEL, P::READ},
    {O::FIRMWARE_VERSION, P::READ},
    {O::FPGA_VERSION, P::READ_WRITE},
    {O::SPIN_SPEED, P::READ},
    {O::MCU_TEMPERATURE, P::READ},
    {O::FPGA_TEMPERATURE, P::READ},
    {O::FPGA_VERSION_DATE, P::READ},
    {O::HIGH_VOLTAGE, P::READ},
    {O::SPECIAL_MODE, P::READ_WRITE},
    {O::APD_TEMPERATURE, P::READ},
    {O::TX_VOLTAGE, P::READ},
    {O::WARNING_INFO, P::READ},
}};

}  // namespace

SingleLineCapabilities::SingleLineCapabilities() {
  options_.insert(kOptions.begin(), kOptions.end());
  streams_ = {{LidarStreamType::IMU, false},
              {LidarStreamType::POINT_CLOUD, false},
              {LidarStreamType::RESERVED, false},
              {LidarStreamType::SCAN, true}};
  // SCAN is the one stream set to true above, hence the one with a frequency list.
  stream_frequencies_ = {{LidarStreamType::SCAN, {15.0, 20.0, 25.0, 30.0}}};
}

SingleLineCapabilities::~SingleLineCapabilities() = default;

}  // namespace tavi_lidar
