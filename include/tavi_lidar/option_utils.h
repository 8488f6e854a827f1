#pragma once

// One free function for each option an application uses most, so that callers
// need neither the option enumeration nor the typed option calls.
//
// Every function first asks the device whether its model supports the option
// in the needed direction. When it does not, the function logs one error line
// ("get scan speed is not supported" and so on), contacts nothing and returns
// a fixed result: setters Status::ERROR (1), integer getters -1, text getters
// an empty string. Otherwise it performs one option call and returns its
// result; the exceptions of the typed getters (std::runtime_error when the
// read fails) reach the caller.
//
// The functions keep no state, run on the caller's thread and block as long
// as the option call does (a silent lidar: 3 seconds). Do not call them from a
// frame callback of the same device.

#include <tavi_lidar/device.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavi_lidar {

// Dotted IPv4 text to a value holding the four bytes in network order as they
// lie in memory (the first octet at the lowest address): on x86-64,
// "192.168.1.100" is 0x6401A8C0. Throws std::invalid_argument ("Invalid IP
// address") for anything that is not four decimal parts from 0 to 255.
TAVI_LIDAR_EXPORT uint32_t ipAddrToInt(const std::string& ip);

// The reverse of ipAddrToInt. Throws std::runtime_error ("Failed to convert
// IP address") if formatting fails.
TAVI_LIDAR_EXPORT std::string intToIpAddr(uint32_t ip);

// Network settings of the lidar. The address and mask travel as the
// ipAddrToInt value sent most significant byte first, i.e. the octets in
// reverse order on the wire; the getters undo that. A text that is not an
// IPv4 address throws std::invalid_argument before anything is sent.
TAVI_LIDAR_EXPORT Status setIPAddress(std::shared_ptr<Device> device, const std::string& ip);
TAVI_LIDAR_EXPORT std::string getIPAddress(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setSubnetMask(std::shared_ptr<Device> device, const std::string& mask);
TAVI_LIDAR_EXPORT std::string getSubnetMask(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setPort(std::shared_ptr<Device> device, int port);
TAVI_LIDAR_EXPORT int getPort(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setTransferProtocol(std::shared_ptr<Device> device, int protocol);
TAVI_LIDAR_EXPORT int getTransferProtocol(std::shared_ptr<Device> device);
// The MAC address as the lidar reports it, up to the first zero byte (at most
// 17 characters, the "xx:xx:xx:xx:xx:xx" form). The setter writes the text's
// bytes as they are, without a terminating zero.
TAVI_LIDAR_EXPORT std::string getMACAddress(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setMACAddress(std::shared_ptr<Device> device, const std::string& mac);

// Scanning.
TAVI_LIDAR_EXPORT Status setScanSpeed(std::shared_ptr<Device> device, int rpm);
TAVI_LIDAR_EXPORT int getScanSpeed(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT int getSpinSpeed(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setScanDirection(std::shared_ptr<Device> device, int direction);
TAVI_LIDAR_EXPORT int getScanDirection(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setWorkMode(std::shared_ptr<Device> device, int mode);
TAVI_LIDAR_EXPORT int getWorkMode(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setEchoMode(std::shared_ptr<Device> device, int mode);
TAVI_LIDAR_EXPORT int getEchoMode(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setFilterLevel(std::shared_ptr<Device> device, int level);
TAVI_LIDAR_EXPORT int getFilterLevel(std::shared_ptr<Device> device);
// SPECIAL_MODE; the names keep their historical spelling.
TAVI_LIDAR_EXPORT Status setSpacialMode(std::shared_ptr<Device> device, int mode);
TAVI_LIDAR_EXPORT int getSpacialMode(std::shared_ptr<Device> device);
// ENABLE_STREAMING has no read command: getEnableStreaming passes the support
// check on both model families and then throws std::runtime_error.
TAVI_LIDAR_EXPORT Status setEnableStreaming(std::shared_ptr<Device> device, int enable);
TAVI_LIDAR_EXPORT int getEnableStreaming(std::shared_ptr<Device> device);

// Actions.
TAVI_LIDAR_EXPORT Status reboot(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT Status setApplyConfigs(std::shared_ptr<Device> device, int value);
TAVI_LIDAR_EXPORT Status applyConfigs(std::shared_ptr<Device> device);
// Sends the connection handshake, the same four bytes the device sends when
// it connects (kConnectionInitiationValue, 54 41 56 49).
TAVI_LIDAR_EXPORT Status initiateConnection(std::shared_ptr<Device> device);

// Identity, as the lidar reports it, up to the first zero byte and at most 15
// characters; an empty string when the read fails.
TAVI_LIDAR_EXPORT std::string getFirmwareVersion(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT std::string getFPGAVersion(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT std::string getProductModel(std::shared_ptr<Device> device);
TAVI_LIDAR_EXPORT std::string getSerialNumber(std::shared_ptr<Device> device);
// Writes the text's bytes as they are (an empty text sends an empty payload).
TAVI_LIDAR_EXPORT Status setSerialNumber(std::shared_ptr<Device> device, const std::string& serial);

// WARNING_INFO: the single-line model lists it as readable, but the option
// map has no read command for it, so this throws std::runtime_error there.
TAVI_LIDAR_EXPORT int getWarningInfo(std::shared_ptr<Device> device);

}  // namespace tavi_lidar
