#pragma once

#include <tavi_lidar/export.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

// One source for the command codes and their string forms. The third column
// says whether the code has a string form of its own; the special-mode pair
// answers "UNKNOWN".
#define TAVI_LIDAR_COMMAND_MAP(X)                   \
  X(SET_IP_ADDR, 0x101, true)                       \
  X(SET_PORT, 0x102, true)                          \
  X(SET_MAC_ADDR, 0x103, true)                      \
  X(SET_SUBNET_MASK, 0x104, true)                   \
  X(SET_SCAN_SPEED, 0x105, true)                    \
  X(SET_SCAN_DIRECTION, 0x106, true)                \
  X(SET_TRANSFER_PROTOCOL, 0x107, true)             \
  X(SET_WORK_MODE, 0x108, true)                     \
  X(SET_INITIATE_DEVICE_CONNECTION, 0x109, true)    \
  X(SET_SERIAL_NUMBER, 0x10A, true)                 \
  X(REBOOT_DEVICE, 0x10B, true)                     \
  X(ENTER_FACTORY_MODE, 0x10C, true)                \
  X(SET_ECHO_MODE, 0x10D, true)                     \
  X(APPLY_CONFIGS, 0x10E, true)                     \
  X(ENABLE_STREAMING, 0x10F, true)                  \
  X(SET_SPECIAL_MODE, 0x110, false)                 \
  X(SET_FILTER_LEVEL, 0x111, true)                  \
  X(START_MCU_UPGRADE, 0x1AB, true)                 \
  X(END_MCU_UPGRADE, 0x1AC, true)                   \
  X(PROJECT_ID_VERIFICATION, 0x1AD, true)           \
  X(PRODUCT_ID_VERIFICATION, 0x1AE, true)           \
  X(SEND_MD5_VALUE, 0x1AF, true)                    \
  X(VERIFY_MD5_VALUE, 0x1B0, true)                  \
  X(TRANSFER_FIRMWARE_UPGRADE_PACKAGE, 0x1B1, true) \
  X(START_FPGA_UPGRADE, 0x1B2, true)                \
  X(END_FPGA_UPGRADE, 0x1B3, true)                  \
  X(TRANSFER_FPGA_UPGRADE_PACKAGE, 0x1B4, true)     \
  X(START_MEMS_UPGRADE, 0x1C0, true)                \
  X(END_MEMS_UPGRADE, 0x1C1, true)                  \
  X(MEMS_ID_VERIFICATION, 0x1C2, true)              \
  X(SEND_MEMS_MD5_VALUE, 0x1C3, true)               \
  X(VERIFY_MEMS_MD5_VALUE, 0x1C4, true)             \
  X(TRANSFER_MEMS_UPGRADE_PACKAGE, 0x1C5, true)     \
  X(GET_IP_ADDR, 0x201, true)                       \
  X(GET_PORT, 0x202, true)                          \
  X(GET_MAC_ADDR, 0x203, true)                      \
  X(GET_SUBNET_MASK, 0x204, true)                   \
  X(GET_SCAN_SPEED, 0x205, true)                    \
  X(GET_SCAN_DIRECTION, 0x206, true)                \
  X(GET_TRANSFER_PROTOCOL, 0x207, true)             \
  X(GET_WORK_MODE, 0x208, true)                     \
  X(GET_SERIAL_NUMBER, 0x209, true)                 \
  X(GET_PRODUCT_MODEL, 0x20A, true)                 \
  X(GET_FIRMWARE_VERSION, 0x20B, true)              \
  X(GET_FPGA_VERSION, 0x20C, true)                  \
  X(GET_STATUS_INFO, 0x20D, true)                   \
  X(GET_WARNING_INFO, 0x20E, true)                  \
  X(GET_ECHO_MODE, 0x20F, true)                     \
  X(GET_SPIN_SPEED, 0x210, true)                    \
  X(GET_MCU_TEMPERATURE, 0x211, true)               \
  X(GET_FPGA_TEMPERATURE, 0x212, true)              \
  X(GET_FPGA_VERSION_DATE, 0x213, true)             \
  X(GET_HIGH_VOLTAGE, 0x214, true)                  \
  X(GET_APD_TEMPERATURE, 0x215, true)               \
  X(GET_TX_VOLTAGE, 0x216, true)                    \
  X(GET_SPECIAL_MODE, 0x217, false)                 \
  X(GET_FILTER_LEVEL, 0x218, true)

// 16-bit command codes of the command protocol.
enum class LidarCommandInterface : uint16_t {
#define TAVI_LIDAR_COMMAND_ENUM(name, code, has_string) name = code,
  TAVI_LIDAR_COMMAND_MAP(TAVI_LIDAR_COMMAND_ENUM)
#undef TAVI_LIDAR_COMMAND_ENUM
};

// Marks "no command in this direction" in the option map; not a command code.
inline constexpr uint16_t kNoCommand = 0xFFFF;

// The 4-byte value the lidar expects in SET_INITIATE_DEVICE_CONNECTION before
// it serves a client, sent big-endian (bytes 54 41 56 49). The device engine,
// the initiateConnection helper and the simulator all use this one constant.
inline constexpr uint32_t kConnectionInitiationValue = 0x54415649;

// The string form of a command code; "UNKNOWN" for the special-mode pair and
// every code not listed.
TAVI_LIDAR_EXPORT std::string asStringLiteral(LidarCommandInterface const& command);

// CRC-8, polynomial 0x4D, MSB first, initial value 0, no reflection, no final
// XOR. The length is 8 bits wide: callers pass the packet length reduced
// modulo 256, so for 256 bytes or more only the first (length mod 256) bytes
// are covered. Requests and responses both follow this rule.
TAVI_LIDAR_EXPORT uint8_t calcCrc8(uint8_t const* data, uint8_t length);

}  // namespace tavi_lidar
