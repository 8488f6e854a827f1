/*
 * Turns a constant table of options into a lookup map that gives, for an option, the command that
 * writes it and the command that reads it. The table is the single place to edit: the map is
 * filled from it on the first request and the same map is handed out from then on. A direction
 * without a command carries a marker instead of being left out.
 */
#include "detail/device/lidar_option_mapper.h"

#include <array>

namespace tavi_lidar::detail {
namespace {

using O = LidarOption;
using C = LidarCommandInterface;
// The cast gives the marker the enum's type, so it can stand in either command column.
constexpr auto kNone = static_cast<C>(kNoCommand);

// The rows fill these fields by position, and both commands have the same type: swapping them in a
// row still compiles and would exchange write and read.
struct Entry {
  LidarOption option;
  LidarCommandInterface set;
  LidarCommandInterface get;
};

// SCAN_SPEED has both commands, REBOOT can only be written and PRODUCT_MODEL only read. The size
// is spelled out: a 44th row does not compile until it is raised, while a removed row without
// lowering it leaves a zeroed entry that would go into the map too.
constexpr std::array<Entry, 43> kEntries{{
    {O::IP_ADDRESS, C::SET_IP_ADDR, C::GET_IP_ADDR},
    {O::PORT, C::SET_PORT, C::GET_PORT},
    {O::MAC_ADDRESS, C::SET_MAC_ADDR, C::GET_MAC_ADDR},
    {O::SUBNET_MASK, C::SET_SUBNET_MASK, C::GET_SUBNET_MASK},
    {O::SCAN_SPEED, C::SET_SCAN_SPEED, C::GET_SCAN_SPEED},
    {O::SCAN_DIRECTION, C::SET_SCAN_DIRECTION, C::GET_SCAN_DIRECTION},
    {O::TRANSFER_PROTOCOL, C::SET_TRANSFER_PROTOCOL, C::GET_TRANSFER_PROTOCOL},
    {O::WORK_MODE, C::SET_WORK_MODE, C::GET_WORK_MODE},
    {O::INITIATE_DEVICE_CONNECTION, C::SET_INITIATE_DEVICE_CONNECTION, kNone},
    {O::SERIAL_NUMBER, C::SET_SERIAL_NUMBER, C::GET_SERIAL_NUMBER},
    {O::REBOOT, C::REBOOT_DEVICE, kNone},
    {O::FACTORY_MODE, C::ENTER_FACTORY_MODE, kNone},
    {O::ECHO_MODE, C::SET_ECHO_MODE, C::GET_ECHO_MODE},
    {O::APPLY_CONFIGS, C::APPLY_CONFIGS, kNone},
    {O::ENABLE_STREAMING, C::ENABLE_STREAMING, kNone},
    {O::FILTER_LEVEL, C::SET_FILTER_LEVEL, C::GET_FILTER_LEVEL},
    {O::START_MCU_UPGRADE, C::START_MCU_UPGRADE, kNone},
    {O::END_MCU_UPGRADE, C::END_MCU_UPGRADE, kNone},
    {O::PROJECT_ID_VERIFICATION, C::PROJECT_ID_VERIFICATION, kNone},
    {O::PRODUCT_ID_VERIFICATION, C::PRODUCT_ID_VERIFICATION, kNone},
    {O::SEND_MD5_VALUE, C::SEND_MD5_VALUE, kNone},
    {O::VERIFY_MD5_VALUE, C::VERIFY_MD5_VALUE, kNone},
    {O::TRANSFER_FIRMWARE_UPGRADE_PACKAGE, C::TRANSFER_FIRMWARE_UPGRADE_PACKAGE, kNone},
    {O::START_FPGA_UPGRADE, C::START_FPGA_UPGRADE, kNone},
    {O::END_FPGA_UPGRADE, C::END_FPGA_UPGRADE, kNone},
    {O::TRANSFER_FPGA_UPGRADE_PACKAGE, C::TRANSFER_FPGA_UPGRADE_PACKAGE, kNone},
    {O::START_MEMS_UPGRADE, C::START_MEMS_UPGRADE, kNone},
    {O::END_MEMS_UPGRADE, C::END_MEMS_UPGRADE, kNone},
    {O::MEMS_ID_VERIFICATION, C::MEMS_ID_VERIFICATION, kNone},
    {O::SEND_MEMS_MD5_VALUE, C::SEND_MEMS_MD5_VALUE, kNone},
    {O::VERIFY_MEMS_MD5_VALUE, C::VERIFY_MEMS_MD5_VALUE, kNone},
    {O::TRANSFER_MEMS_UPGRADE_PACKAGE, C::TRANSFER_MEMS_UPGRADE_PACKAGE, kNone},
    {O::PRODUCT_MODEL, kNone, C::GET_PRODUCT_MODEL},
    {O::FIRMWARE_VERSION, kNone, C::GET_FIRMWARE_VERSION},
    {O::FPGA_VERSION, kNone, C::GET_FPGA_VERSION},
    {O::SPIN_SPEED, kNone, C::GET_SPIN_SPEED},
    {O::MCU_TEMPERATURE, kNone, C::GET_MCU_TEMPERATURE},
    {O::FPGA_TEMPERATURE, kNone, C::GET_FPGA_TEMPERATURE},
    {O::FPGA_VERSION_DATE, kNone, C::GET_FPGA_VERSION_DATE},
    {O::HIGH_VOLTAGE, kNone, C::GET_HIGH_VOLTAGE},
    {O::SPECIAL_MODE, C::SET_SPECIAL_MODE, C::GET_SPECIAL_MODE},
    {O::APD_TEMPERATURE, kNone, C::GET_APD_TEMPERATURE},
    {O::TX_VOLTAGE, kNone, C::GET_TX_VOLTAGE},
}};

}  // namespace

// The function-local static is built once even when several threads make the first call, and
// callers share it read-only by reference.
const LidarOptionMapper::CommandMap& LidarOptionMapper::getCommandMap() {
  static const CommandMap map = initializeCommandMap();
  return map;
}

LidarOptionMapper::CommandMap LidarOptionMapper::initializeCommandMap() {
  CommandMap map;
  map.reserve(kEntries.size());
  for (const Entry& entry : kEntries) {
    // An insertion does not overwrite, so if an option had two rows the first would count.
    map.emplace(entry.option, CommandPair{entry.set, entry.get});
  }
  return map;
}

}  // namespace tavi_lidar::detail
