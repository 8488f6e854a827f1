/*
 * Encodes and checks command frames and encodes scan packets. Requests and responses share
 * encodeCommand and so have one layout: two marker bytes, direction, length, code, two zero bytes,
 * payload and a one-byte checksum. parseRequest tests the same layout and recomputes the checksum
 * with packetCrc, the function the encoder uses, so a change to one side has to be made on the
 * other. Scan packets end in a fixed trailer instead of a checksum.
 */
#include <tavi_lidar_sim/sim_wire.h>

#include <cstdio>

#include "byte_order.h"

namespace tavi_lidar_sim {
namespace {

constexpr uint8_t kPolynomial = 0x4D;
constexpr uint8_t kMarker0 = 0x01;
constexpr uint8_t kMarker1 = 0xFE;
constexpr uint8_t kDirection = 0x01;

using detail::appendBe16;
using detail::putBe16;
using detail::putBe32;
using detail::readBe16;

std::vector<uint8_t> encodeCommand(uint16_t code, const std::vector<uint8_t>& payload) {
  // The length field is 16 bits wide; a longer payload cannot be framed.
  const size_t n = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
  std::vector<uint8_t> out;
  out.reserve(n + kCommandOverhead);
  out.push_back(kMarker0);
  out.push_back(kMarker1);
  out.push_back(kDirection);
  appendBe16(out, static_cast<uint16_t>(n));
  appendBe16(out, code);
  out.push_back(0x00);
  out.push_back(0x00);
  // Only the first n bytes are copied, so a payload of 70000 bytes is cut to 65535 and the length
  // field matches what is sent.
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  // Has to come last, because the checksum is computed over the bytes already in the buffer.
  out.push_back(packetCrc(out.data(), out.size()));
  return out;
}

}  // namespace

// Starts at 0 and takes the highest bit first, with no final inversion. The single byte 0x01 is
// shifted up to 0x80 and then out, which leaves the polynomial 0x4D; zero length gives 0.
uint8_t crc8(const uint8_t* data, size_t length) {
  // Bit by bit on purpose: independent of the library's table-driven form.
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ kPolynomial)
                              : static_cast<uint8_t>(crc << 1);
    }
  }
  return crc;
}

// Covers only the first size % 256 bytes: 300 bytes are checked over 44, and exactly 256 over
// none, which gives 0.
uint8_t packetCrc(const uint8_t* data, size_t size) {
  return crc8(data, size % 256);
}

std::vector<uint8_t> encodeRequest(uint16_t code, const std::vector<uint8_t>& payload) {
  return encodeCommand(code, payload);
}

std::vector<uint8_t> encodeResponse(uint16_t code, const std::vector<uint8_t>& payload) {
  return encodeCommand(code, payload);
}

const char* toString(RequestError error) {
  switch (error) {
    case RequestError::kNone:
      return "valid";
    case RequestError::kTooShort:
      return "shorter than a request header";
    case RequestError::kBadMarker:
      return "bad marker";
    case RequestError::kBadReserved:
      return "reserved bytes not zero";
    case RequestError::kLengthMismatch:
      return "length field does not match the size";
    case RequestError::kBadCrc:
      return "bad CRC";
  }
  return "unknown";
}

// The first failed check decides the error, and out is written only after all have passed. The
// size test comes first because the later ones read fixed offsets.
RequestError parseRequest(const uint8_t* data, size_t size, Request& out) {
  if (data == nullptr || size < kCommandOverhead) {
    return RequestError::kTooShort;
  }
  if (data[0] != kMarker0 || data[1] != kMarker1 || data[2] != kDirection) {
    return RequestError::kBadMarker;
  }
  if (data[7] != 0x00 || data[8] != 0x00) {
    return RequestError::kBadReserved;
  }
  const size_t n = readBe16(data + 3);
  // The size has to match exactly, so bytes after the checksum are refused as well as missing
  // ones.
  if (size != n + kCommandOverhead) {
    return RequestError::kLengthMismatch;
  }
  if (data[size - 1] != packetCrc(data, size - 1)) {
    return RequestError::kBadCrc;
  }
  out.code = readBe16(data + 5);
  out.payload.assign(data + kCommandHeaderSize, data + kCommandHeaderSize + n);
  return RequestError::kNone;
}

std::vector<uint8_t> encodeScanPacket(const ScanBlock& block) {
  const size_t payload = block.point_count * kScanPointSize;
  const size_t total = kScanHeaderSize + payload + kScanTrailerSize;
  // The zero fill supplies the header bytes that are not set below, such as 24 to 27.
  std::vector<uint8_t> out(total, 0x00);
  uint8_t* p = out.data();
  p[0] = 'T';
  p[1] = 'Q';
  putBe16(p + 2, 0x0001);  // format version
  // This field and the total size are 16 bits wide, so the caller has to keep blocks small enough
  // for both.
  putBe16(p + 4, static_cast<uint16_t>(block.point_count));
  putBe16(p + 6, static_cast<uint16_t>(total));
  putBe16(p + 8, block.start_angle);
  putBe16(p + 10, block.end_angle);
  putBe16(p + 12, block.angle_resolution);
  p[14] = block.block_count;
  // ScanFaultSequencer reads the block index back from this offset to find the packet to
  // duplicate.
  p[15] = block.block_index;
  putBe16(p + 16, block.frame_id);
  putBe32(p + 18, block.timestamp);
  putBe16(p + 22, block.rpm);
  putBe16(p + 28, block.contaminated_angle);
  p[30] = block.contaminated_level;
  uint8_t* point = p + kScanHeaderSize;
  for (size_t i = 0; i < block.point_count; ++i, point += kScanPointSize) {
    putBe16(point, block.raw_ranges[i]);
    putBe16(point + 2, block.intensities[i]);
  }
  // After the loop point stands just behind the last point, or at the end of the header when there
  // are none.
  for (size_t i = 0; i < kScanTrailerSize; ++i) {
    point[i] = kScanTrailer[i];
  }
  return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Holds a space, two hex digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += buf;
  }
  return text;
}

}  // namespace tavi_lidar_sim
