/*
 * Decodes CDR values from a message held in memory. The constructor settles the byte order and
 * moves the position past the header. Scalar reads end in take(), which aligns and then assembles
 * the bytes; strings and sequence counts start from u32(), and bytes() hands out data in place.
 * The first failure is kept in error_ and uses up the rest of the message, so a caller may chain
 * reads and check ok() once at the end.
 */
#include "detail/recording/cdr_reader.h"

#include <cstring>

namespace tavi_lidar::detail {

namespace {
constexpr size_t kHeaderSize = 4;
}

CdrReader::CdrReader(std::string_view message)
    : data_(reinterpret_cast<const uint8_t*>(message.data())), size_(message.size()) {
  if (size_ < kHeaderSize) {
    fail("the encapsulation header",
         "the message has " + std::to_string(size_) + " bytes, fewer than its 4-byte header");
    return;
  }
  // Representation identifier: 0x0000 CDR big-endian, 0x0001 CDR
  // little-endian; the two option bytes are not used.
  if (data_[0] != 0 || data_[1] > 1) {
    fail("the encapsulation header", "representation " + std::to_string(data_[0]) + "." +
                                         std::to_string(data_[1]) +
                                         " is not plain CDR (0.0 big-endian or 0.1 little-endian)");
    return;
  }
  little_ = data_[1] == 1;
  pos_ = kHeaderSize;
}

bool CdrReader::fail(const char* what, const std::string& why) {
  return fail(what, why, pos_);
}

bool CdrReader::fail(const char* what, const std::string& why, size_t at) {
  // Later reads fail as a consequence of the first failure, so its reason must not be overwritten.
  // Moving pos_ to the end makes left() 0.
  if (error_.empty()) {
    error_ = std::string(what) + " at offset " + std::to_string(at) + ": " + why;
  }
  pos_ = size_;
  return false;
}

bool CdrReader::align(size_t size, const char* what) {
  if (!ok()) {
    return false;
  }
  // The ok() test must come first: a message shorter than the header leaves pos_ below
  // kHeaderSize, and this subtraction would wrap. For a 4-byte value at offset 5, from_start is 1
  // and the padding 3, so the value is read at offset 8. The outer modulo turns a padding of 4
  // into 0.
  const size_t from_start = pos_ - kHeaderSize;
  const size_t padding = (size - from_start % size) % size;
  if (padding > left()) {
    return fail(what, "the message ends in its alignment padding");
  }
  pos_ += padding;
  return true;
}

bool CdrReader::take(size_t size, const char* what, uint64_t& raw) {
  if (!align(size, what)) {
    return false;
  }
  if (size > left()) {
    return fail(what,
                "needs " + std::to_string(size) + " bytes, " + std::to_string(left()) + " left");
  }
  raw = 0;
  for (size_t i = 0; i < size; ++i) {
    // Fills the value from its lowest byte up, whatever the host's own byte order. The bytes 01 02
    // give 0x0201 when little_ is set and 0x0102 when it is not.
    const uint64_t byte = data_[pos_ + (little_ ? i : size - 1 - i)];
    raw |= byte << (8 * i);
  }
  pos_ += size;
  return true;
}

bool CdrReader::u8(uint8_t& value, const char* what) {
  uint64_t raw = 0;
  if (!take(1, what, raw)) {
    return false;
  }
  value = static_cast<uint8_t>(raw);
  return true;
}

bool CdrReader::boolean(bool& value, const char* what) {
  uint8_t raw = 0;
  if (!u8(raw, what)) {
    return false;
  }
  if (raw > 1) {
    return fail(what, "a boolean of value " + std::to_string(raw));
  }
  value = raw == 1;
  return true;
}

bool CdrReader::u16(uint16_t& value, const char* what) {
  uint64_t raw = 0;
  if (!take(2, what, raw)) {
    return false;
  }
  value = static_cast<uint16_t>(raw);
  return true;
}

bool CdrReader::u32(uint32_t& value, const char* what) {
  uint64_t raw = 0;
  if (!take(4, what, raw)) {
    return false;
  }
  value = static_cast<uint32_t>(raw);
  return true;
}

bool CdrReader::i32(int32_t& value, const char* what) {
  uint32_t raw = 0;
  if (!u32(raw, what)) {
    return false;
  }
  value = static_cast<int32_t>(raw);
  return true;
}

bool CdrReader::u64(uint64_t& value, const char* what) {
  return take(8, what, value);
}

bool CdrReader::f32(float& value, const char* what) {
  uint32_t raw = 0;
  if (!u32(raw, what)) {
    return false;
  }
  // take() has already settled the byte order, so raw is the float's bit pattern and memcpy
  // carries it over without an aliasing violation.
  std::memcpy(&value, &raw, sizeof(value));
  return true;
}

bool CdrReader::f64(double& value, const char* what) {
  uint64_t raw = 0;
  if (!u64(raw, what)) {
    return false;
  }
  std::memcpy(&value, &raw, sizeof(value));
  return true;
}

bool CdrReader::string(std::string_view& value, const char* what) {
  uint32_t length = 0;
  if (!u32(length, what)) {
    return false;
  }
  if (length == 0) {
    value = {};  // some writers give an empty string no NUL
    return true;
  }
  if (length > left()) {
    return fail(
        what,
        "a string of " + std::to_string(length) + " bytes, " + std::to_string(left()) + " left",
        pos_ - 4);
  }
  // The length is at least 1 here, so the index cannot fall before pos_. A stored length of 4
  // yields a view of 3 characters.
  if (data_[pos_ + length - 1] != 0) {
    return fail(what, "a string without its terminating NUL", pos_ - 4);
  }
  value = std::string_view(reinterpret_cast<const char*>(data_ + pos_), length - 1);
  pos_ += length;
  return true;
}

bool CdrReader::sequenceLength(uint32_t& count, size_t element_size, size_t element_alignment,
                               const char* what) {
  if (!u32(count, what)) {
    return false;
  }
  // Taken before aligning, so that a count that cannot fit is reported at its own offset and not
  // at the first element's.
  const size_t at = pos_ - 4;
  // With no first element there is nothing to align for; the next read works out its own padding.
  if (count == 0) {
    return true;
  }
  if (!align(element_alignment, what)) {
    return false;
  }
  // Dividing avoids the overflow that count * element_size could have. With 20 bytes left and
  // 8-byte elements 2 fit, so a count of 3 fails.
  if (count > left() / element_size) {
    return fail(what,
                "a sequence of " + std::to_string(count) + " elements of " +
                    std::to_string(element_size) + " bytes, " + std::to_string(left()) +
                    " bytes left",
                at);
  }
  return true;
}

// Does no alignment of its own. The pointer leads into the message, so it is good only while the
// message's memory is.
bool CdrReader::bytes(const uint8_t*& at, size_t count, const char* what) {
  if (!ok()) {
    return false;
  }
  if (count > left()) {
    return fail(what,
                "needs " + std::to_string(count) + " bytes, " + std::to_string(left()) + " left");
  }
  at = data_ + pos_;
  pos_ += count;
  return true;
}

}  // namespace tavi_lidar::detail
