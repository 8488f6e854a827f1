/*
 * Turns one packed value of one to eight bytes into a float: the size table sets how many bytes
 * are gathered into a 64-bit integer, and the type then decides how those bits are read.
 */
#include "detail/recording/packed_number.h"

#include <cstring>

namespace tavi_lidar::detail {

size_t packedNumberSize(PackedNumber type) {
  switch (type) {
    case PackedNumber::INT8:
    case PackedNumber::UINT8:
      return 1;
    case PackedNumber::INT16:
    case PackedNumber::UINT16:
      return 2;
    case PackedNumber::INT32:
    case PackedNumber::UINT32:
    case PackedNumber::FLOAT32:
      return 4;
    case PackedNumber::FLOAT64:
      return 8;
    case PackedNumber::NONE:
      break;
  }
  return 0;
}

float readPackedNumber(const uint8_t* at, PackedNumber type, bool big_endian) {
  const size_t size = packedNumberSize(type);
  uint64_t raw = 0;
  for (size_t i = 0; i < size; ++i) {
    // Byte i in little-endian order lands at bit 8 * i, so the host's own byte order plays no part
    // here. Big-endian 01 02 as UINT16 takes at[1] first and gives 0x0102, that is 258.
    raw |= static_cast<uint64_t>(at[big_endian ? size - 1 - i : i]) << (8 * i);
  }
  switch (type) {
    case PackedNumber::INT8:
      // Narrowing to the signed type first brings back the sign: 0xFF becomes -1, not 255.
      return static_cast<float>(static_cast<int8_t>(raw));
    case PackedNumber::UINT8:
      return static_cast<float>(static_cast<uint8_t>(raw));
    case PackedNumber::INT16:
      return static_cast<float>(static_cast<int16_t>(raw));
    case PackedNumber::UINT16:
      return static_cast<float>(static_cast<uint16_t>(raw));
    case PackedNumber::INT32:
      // A float holds 24 significant bits, so larger 32-bit integers are rounded.
      return static_cast<float>(static_cast<int32_t>(raw));
    case PackedNumber::UINT32:
      return static_cast<float>(static_cast<uint32_t>(raw));
    case PackedNumber::FLOAT32: {
      const auto bits = static_cast<uint32_t>(raw);
      float value = 0.0F;
      std::memcpy(&value, &bits, sizeof(value));
      return value;
    }
    case PackedNumber::FLOAT64: {
      double value = 0.0;
      std::memcpy(&value, &raw, sizeof(value));
      return static_cast<float>(value);
    }
    case PackedNumber::NONE:
      break;
  }
  return 0.0F;
}

}  // namespace tavi_lidar::detail
