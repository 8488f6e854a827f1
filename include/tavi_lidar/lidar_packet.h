#pragma once

#include <tavi_lidar/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavi_lidar {

// Thrown inside the receive path when a received packet cannot be parsed.
class TAVI_LIDAR_EXPORT LidarPacketParserError : public std::runtime_error {
 public:
  // `message` says what was wrong with the bytes.
  explicit LidarPacketParserError(const std::string& message) : std::runtime_error(message) {}
};

// Fixed header sizes of the two received packet kinds.
inline constexpr size_t kCommandHeaderSize = 9;  // marker 2 + kind 1 + length 2 + code/reserved 4
inline constexpr size_t kScanHeaderSize = 40;    // see the scan-data layout

template <LidarPacketType T>
struct LidarPacketTraits;

// A command packet's header size.
template <>
struct LidarPacketTraits<LidarPacketType::COMMAND> {
  static constexpr size_t kHeaderSize = kCommandHeaderSize;  // bytes
};

// A scan-data packet's header size.
template <>
struct LidarPacketTraits<LidarPacketType::SCAN_DATA> {
  static constexpr size_t kHeaderSize = kScanHeaderSize;  // bytes
};

// Non-owning view of one received packet: a copy of its fixed header and a
// pointer to the received bytes. It must not outlive the receive callback that
// produced the bytes. The header copy holds min(size, header size) bytes; the
// rest stays zero, so a short packet never causes a read past what arrived.
template <LidarPacketType T>
class LidarPacket {
 public:
  static constexpr size_t kHeaderSize = LidarPacketTraits<T>::kHeaderSize;  // bytes

  // Views `size` bytes at `data` (not copied: they must outlive the packet).
  LidarPacket(const uint8_t* data, size_t size) : data_(data), size_(size) {
    if (data != nullptr) {
      std::copy_n(data, std::min(size, kHeaderSize), header_.begin());
    }
  }

  // A copy of the header bytes.
  const std::array<uint8_t, kHeaderSize>& header() const { return header_; }
  // The viewed bytes.
  const uint8_t* data() const { return data_; }
  // The number of viewed bytes.
  size_t size() const { return size_; }

 private:
  std::array<uint8_t, kHeaderSize> header_{};
  const uint8_t* data_;
  size_t size_;
};

}  // namespace tavi_lidar
