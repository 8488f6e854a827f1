/*
 * Greets a lidar and collects the identity it reports, both through option reads and writes.
 * describe() fills in the configured half first; loadDeviceInfo() completes a copy and stores it
 * in one step, so info() returns the old identity or the new one, not a mixture.
 */
#include "detail/device/handshake.h"

#include <tavi_lidar/command_interface.h>

#include <algorithm>
#include <array>

#include "detail/byte_order.h"
#include "detail/device/option_access.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

constexpr size_t kIdentityReadSize = 64;

}  // namespace

void Handshake::describe(std::string name, LidarType type, std::string ip, uint16_t port) {
  name_ = std::move(name);
  type_ = type;
  // Covers info_ alone: name_ and type_ are read without a lock, so they must not change once
  // other threads run.
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_.name = name_;
  info_.type = asStringLiteral(type_);
  info_.ip = std::move(ip);
  info_.port = port;
}

int Handshake::connect() {
  TAVI_LOG_INFO("Connecting to device: {}", name_);
  std::array<uint8_t, 4> payload{};
  writeBe32(payload.data(), kConnectionInitiationValue);
  return options_.set(LidarOption::INITIATE_DEVICE_CONNECTION, payload.data(), payload.size());
}

void Handshake::loadDeviceInfo() {
  struct Read {
    LidarOption option;
    std::string DeviceInfo::*field;
    const char* line;
  };
  static constexpr Read kReads[] = {
      {LidarOption::SERIAL_NUMBER, &DeviceInfo::serial_number, "Serial number: {}"},
      {LidarOption::FIRMWARE_VERSION, &DeviceInfo::firmware_version, "Firmware version: {}"},
      {LidarOption::FPGA_VERSION, &DeviceInfo::fpga_version, "FPGA version: {}"},
      {LidarOption::PRODUCT_MODEL, &DeviceInfo::model, "Product model: {}"},
  };
  // Starting from a copy keeps the configured fields and leaves the lock free during the reads.
  DeviceInfo info = this->info();
  for (const Read& read : kReads) {
    std::array<char, kIdentityReadSize> buffer{};
    size_t length = 0;
    if (options_.get(read.option, buffer.data(), buffer.size(), &length) != 0) {
      length = 0;
    }
    // Keeps the search below inside the buffer if a length above 64 is reported.
    length = std::min(length, buffer.size());
    const char* begin = buffer.data();
    // Cuts at the first NUL: 'A', 'B', 0, 0 with length 4 gives "AB".
    const char* end = std::find(begin, begin + length, '\0');
    info.*read.field = std::string(begin, end);
    TAVI_LOG_INFO(fmt::runtime(read.line), info.*read.field);
  }
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_ = std::move(info);
}

DeviceInfo Handshake::info() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return info_;
}

}  // namespace tavi_lidar::detail
