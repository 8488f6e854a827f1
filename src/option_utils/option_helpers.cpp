/*
 * Wraps single device options in named helpers. A helper first asks the device whether the option
 * is supported with the permission it needs; if not, it logs a message and returns a fixed result:
 * Status::ERROR for writes, an empty string for text reads and -1 for integer reads. Otherwise the
 * call goes on through writeUInt, writeText, readText or getIntOption. The device pointer must not
 * be null, since the support check already dereferences it.
 */
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_utils.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "detail/log.h"

namespace tavi_lidar {
namespace {

using O = LidarOption;
constexpr auto kRead = LidarOptionPermission::READ;
constexpr auto kWrite = LidarOptionPermission::WRITE;

// Reply sizes of the text reads, terminating zero included. The MAC address
// buffer holds the 17-character "xx:xx:xx:xx:xx:xx" form; the identity texts
// keep at most 15 characters.
constexpr size_t kMacTextSize = 17 + 1;
constexpr size_t kIdentityTextSize = 16;

// A raw read into `N` zeroed bytes, returned up to the first zero byte. The
// read's status is not examined: a failed read leaves the zeros, i.e. "".
template <size_t N>
std::string readText(Device& device, LidarOption option) {
  std::array<char, N> buffer{};
  size_t length = 0;
  device.getOption(option, buffer.data(), buffer.size(), &length);
  // Ends the text at the reported length, but no later than the last byte. With N = 16, a length
  // of 12 puts the zero at index 12, and a length of 16 or more puts it at index 15, which drops
  // the sixteenth character.
  buffer[length < N ? length : N - 1] = '\0';
  // strnlen stops at the first zero, so zero padding that the reported length includes does not
  // end up in the string.
  return std::string(buffer.data(), ::strnlen(buffer.data(), N));
}

// Sends the characters without a terminating zero, because size() does not count it. The device's
// result is cast straight to Status, so its codes have to match that enumeration.
Status writeText(Device& device, LidarOption option, const std::string& text) {
  return static_cast<Status>(device.setOption(option, text.data(), text.size()));
}

// The last step of the integer and address setters; like writeText, it casts the device's result
// to Status as it is.
Status writeUInt(Device& device, LidarOption option, uint32_t value) {
  return static_cast<Status>(device.setUIntOption(option, value));
}

}  // namespace

// The support check of every helper: logs the helper's message with the
// helper's own source location and returns its fixed result.
#define TAVI_REQUIRE_OPTION(option, permission, message, unsupported_result) \
  do {                                                                       \
    if (!device->isOptionSupported(option, permission)) {                    \
      TAVI_LOG_ERROR(message);                                               \
      return unsupported_result;                                             \
    }                                                                        \
  } while (false)

// Malformed text makes ipAddrToInt throw std::invalid_argument, so callers have to expect an
// exception as well as a Status. The support check comes first: without write permission even a
// malformed address just gives Status::ERROR.
Status setIPAddress(std::shared_ptr<Device> device, const std::string& ip) {
  TAVI_REQUIRE_OPTION(O::IP_ADDRESS, kWrite, "set IP address is not supported", Status::ERROR);
  return writeUInt(*device, O::IP_ADDRESS, ipAddrToInt(ip));
}

std::string getIPAddress(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::IP_ADDRESS, kRead, "get IP address is not supported", std::string());
  return intToIpAddr(static_cast<uint32_t>(device->getIntOption(O::IP_ADDRESS)));
}

// ipAddrToInt checks the dotted form only; whether the bits make a contiguous mask is not tested
// here. Malformed text throws, as in setIPAddress.
Status setSubnetMask(std::shared_ptr<Device> device, const std::string& mask) {
  TAVI_REQUIRE_OPTION(O::SUBNET_MASK, kWrite, "set subnet mask is not supported", Status::ERROR);
  return writeUInt(*device, O::SUBNET_MASK, ipAddrToInt(mask));
}

std::string getSubnetMask(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SUBNET_MASK, kRead, "get subnet mask is not supported", std::string());
  return intToIpAddr(static_cast<uint32_t>(device->getIntOption(O::SUBNET_MASK)));
}

// The caller keeps the port in range. The cast would turn -1 into 4294967295 and pass it on, and
// the other integer setters convert their argument in the same way.
Status setPort(std::shared_ptr<Device> device, int port) {
  TAVI_REQUIRE_OPTION(O::PORT, kWrite, "set port is not supported", Status::ERROR);
  return writeUInt(*device, O::PORT, static_cast<uint32_t>(port));
}

// The -1 for an unreadable option lies outside the range of ports, so it cannot be taken for one.
int getPort(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::PORT, kRead, "get port is not supported", -1);
  return device->getIntOption(O::PORT);
}

// The command line's messages give 0 as UDP and 1 as TCP; the number is passed on here without a
// check.
Status setTransferProtocol(std::shared_ptr<Device> device, int protocol) {
  TAVI_REQUIRE_OPTION(O::TRANSFER_PROTOCOL, kWrite, "set transfer protocol is not supported",
                      Status::ERROR);
  return writeUInt(*device, O::TRANSFER_PROTOCOL, static_cast<uint32_t>(protocol));
}

int getTransferProtocol(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::TRANSFER_PROTOCOL, kRead, "get transfer protocol is not supported", -1);
  return device->getIntOption(O::TRANSFER_PROTOCOL);
}

std::string getMACAddress(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::MAC_ADDRESS, kRead, "get MAC address is not supported", std::string());
  // The 18-byte buffer holds the 17 characters and the zero, so an address such as
  // 02:54:51:00:24:01 comes back whole. An empty result means either an unsupported option, which
  // is logged here, or a read that delivered nothing.
  return readText<kMacTextSize>(*device, O::MAC_ADDRESS);
}

// The text goes to the device as given, without a check for six hexadecimal pairs.
Status setMACAddress(std::shared_ptr<Device> device, const std::string& mac) {
  TAVI_REQUIRE_OPTION(O::MAC_ADDRESS, kWrite, "set MAC address is not supported", Status::ERROR);
  return writeText(*device, O::MAC_ADDRESS, mac);
}

// The number is sent unscaled, so 1200 means 1200 revolutions per minute. The choice of a speed
// the lidar accepts lies with the caller.
Status setScanSpeed(std::shared_ptr<Device> device, int rpm) {
  TAVI_REQUIRE_OPTION(O::SCAN_SPEED, kWrite, "set scan speed is not supported", Status::ERROR);
  return writeUInt(*device, O::SCAN_SPEED, static_cast<uint32_t>(rpm));
}

int getScanSpeed(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SCAN_SPEED, kRead, "get scan speed is not supported", -1);
  return device->getIntOption(O::SCAN_SPEED);
}

// Reads SPIN_SPEED, an option separate from the SCAN_SPEED that getScanSpeed reads; it has no
// setter among these helpers.
int getSpinSpeed(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SPIN_SPEED, kRead, "get spin speed is not supported", -1);
  return device->getIntOption(O::SPIN_SPEED);
}

// The direction is an uninterpreted number here; getScanDirection returns it in the same coding.
Status setScanDirection(std::shared_ptr<Device> device, int direction) {
  TAVI_REQUIRE_OPTION(O::SCAN_DIRECTION, kWrite, "set scan direction is not supported",
                      Status::ERROR);
  return writeUInt(*device, O::SCAN_DIRECTION, static_cast<uint32_t>(direction));
}

int getScanDirection(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SCAN_DIRECTION, kRead, "get scan direction is not supported", -1);
  return device->getIntOption(O::SCAN_DIRECTION);
}

// The mode number is passed on as it is, so its meaning is settled between caller and device.
Status setWorkMode(std::shared_ptr<Device> device, int mode) {
  TAVI_REQUIRE_OPTION(O::WORK_MODE, kWrite, "set work mode is not supported", Status::ERROR);
  return writeUInt(*device, O::WORK_MODE, static_cast<uint32_t>(mode));
}

int getWorkMode(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::WORK_MODE, kRead, "get work mode is not supported", -1);
  return device->getIntOption(O::WORK_MODE);
}

// Write permission is checked separately from the read permission that getEchoMode needs, so one
// of the pair can work where the other is refused.
Status setEchoMode(std::shared_ptr<Device> device, int mode) {
  TAVI_REQUIRE_OPTION(O::ECHO_MODE, kWrite, "set echo mode is not supported", Status::ERROR);
  return writeUInt(*device, O::ECHO_MODE, static_cast<uint32_t>(mode));
}

int getEchoMode(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::ECHO_MODE, kRead, "get echo mode is not supported", -1);
  return device->getIntOption(O::ECHO_MODE);
}

Status setFilterLevel(std::shared_ptr<Device> device, int level) {
  TAVI_REQUIRE_OPTION(O::FILTER_LEVEL, kWrite, "set filter level is not supported", Status::ERROR);
  return writeUInt(*device, O::FILTER_LEVEL, static_cast<uint32_t>(level));
}

// A result of -1 comes with a log line when the option is not readable.
int getFilterLevel(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::FILTER_LEVEL, kRead, "get filter level is not supported", -1);
  return device->getIntOption(O::FILTER_LEVEL);
}

// Works on the option SPECIAL_MODE, as its messages say; search for that name to follow the value
// further.
Status setSpacialMode(std::shared_ptr<Device> device, int mode) {
  TAVI_REQUIRE_OPTION(O::SPECIAL_MODE, kWrite, "set special mode is not supported", Status::ERROR);
  return writeUInt(*device, O::SPECIAL_MODE, static_cast<uint32_t>(mode));
}

int getSpacialMode(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SPECIAL_MODE, kRead, "get special mode is not supported", -1);
  return device->getIntOption(O::SPECIAL_MODE);
}

// The command line accepts 0 for off and 1 for on. The int is not reduced to those two values
// here.
Status setEnableStreaming(std::shared_ptr<Device> device, int enable) {
  TAVI_REQUIRE_OPTION(O::ENABLE_STREAMING, kWrite, "set enable streaming is not supported",
                      Status::ERROR);
  return writeUInt(*device, O::ENABLE_STREAMING, static_cast<uint32_t>(enable));
}

// Gives -1 on a device that grants no read permission for this option, so that result does not
// mean that streaming is off.
int getEnableStreaming(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::ENABLE_STREAMING, kRead, "get enable streaming is not supported", -1);
  return device->getIntOption(O::ENABLE_STREAMING);
}

Status reboot(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::REBOOT, kWrite, "set reboot is not supported", Status::ERROR);
  // The option acts as a trigger, so the value is fixed and the caller supplies none.
  return writeUInt(*device, O::REBOOT, 1);
}

// Lets the caller choose the value to write; applyConfigs() is the same write with the value fixed
// at 1.
Status setApplyConfigs(std::shared_ptr<Device> device, int value) {
  TAVI_REQUIRE_OPTION(O::APPLY_CONFIGS, kWrite, "set apply configs is not supported",
                      Status::ERROR);
  return writeUInt(*device, O::APPLY_CONFIGS, static_cast<uint32_t>(value));
}

// Makes the same check and logs the same message as setApplyConfigs(), so the log alone does not
// tell the two apart.
Status applyConfigs(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::APPLY_CONFIGS, kWrite, "set apply configs is not supported",
                      Status::ERROR);
  return writeUInt(*device, O::APPLY_CONFIGS, 1);
}

// The value is fixed because the command line's tests expect this option to take the
// connection-initiation value and no other.
Status initiateConnection(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::INITIATE_DEVICE_CONNECTION, kWrite,
                      "set initiate connection is not supported", Status::ERROR);
  return writeUInt(*device, O::INITIATE_DEVICE_CONNECTION, kConnectionInitiationValue);
}

std::string getFirmwareVersion(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::FIRMWARE_VERSION, kRead, "get firmware version is not supported",
                      std::string());
  // At most 15 characters are returned: a version text of 20 characters loses its last five.
  return readText<kIdentityTextSize>(*device, O::FIRMWARE_VERSION);
}

std::string getFPGAVersion(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::FPGA_VERSION, kRead, "get FPGA version is not supported", std::string());
  // An empty string can mean an unsupported option or a failed read, since readText does not
  // report the status.
  return readText<kIdentityTextSize>(*device, O::FPGA_VERSION);
}

std::string getProductModel(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::PRODUCT_MODEL, kRead, "get product model is not supported", std::string());
  return readText<kIdentityTextSize>(*device, O::PRODUCT_MODEL);
}

// A serial number such as TQ410SIM0001, with 12 characters, fits the 16-byte buffer; one of 20
// characters comes back as its first 15.
std::string getSerialNumber(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::SERIAL_NUMBER, kRead, "get serial number is not supported", std::string());
  return readText<kIdentityTextSize>(*device, O::SERIAL_NUMBER);
}

// Sends the whole text, whatever its length; the 15-character limit applies to reading it back.
Status setSerialNumber(std::shared_ptr<Device> device, const std::string& serial) {
  TAVI_REQUIRE_OPTION(O::SERIAL_NUMBER, kWrite, "set serial number is not supported",
                      Status::ERROR);
  return writeText(*device, O::SERIAL_NUMBER, serial);
}

// Returns the device's integer undecoded. An unreadable option gives -1 together with a log line.
int getWarningInfo(std::shared_ptr<Device> device) {
  TAVI_REQUIRE_OPTION(O::WARNING_INFO, kRead, "get warning info is not supported", -1);
  return device->getIntOption(O::WARNING_INFO);
}

#undef TAVI_REQUIRE_OPTION

}  // namespace tavi_lidar
