#pragma once

// Reading CDR-encoded messages (the serialisation of ROS 2 messages): the
// 4-byte encapsulation header, then primitives aligned to their own size
// (8 for 64-bit values) counted from the end of that header, strings as a
// uint32 length including the terminating NUL, sequences as a uint32 count.
// Every read is checked against the bytes left, and every string length and
// sequence count against what those bytes can hold, before anything is
// taken or allocated. A failed read leaves the reader failed with the
// reason (what, where) in error(); later reads fail too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi_lidar::detail {

class CdrReader {
 public:
  // Reads the encapsulation header of `message` (plain CDR, little- or
  // big-endian). On a header this reader does not know, ok() is false.
  explicit CdrReader(std::string_view message);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool littleEndian() const { return little_; }
  // Bytes not yet read.
  size_t left() const { return size_ - pos_; }
  // Offset from the start of the message (the header included).
  size_t offset() const { return pos_; }

  // Each names what it reads (`what`) in the error. False on failure.
  bool u8(uint8_t& value, const char* what);
  bool boolean(bool& value, const char* what);
  bool u16(uint16_t& value, const char* what);
  bool u32(uint32_t& value, const char* what);
  bool i32(int32_t& value, const char* what);
  bool u64(uint64_t& value, const char* what);
  bool f32(float& value, const char* what);
  bool f64(double& value, const char* what);
  // A string, without its NUL; it points into the message. Length 0 is
  // taken as the empty string.
  bool string(std::string_view& value, const char* what);
  // A sequence's element count, checked against the bytes left for
  // elements of `element_size` bytes (at least 1), and aligned to
  // `element_alignment` for its first element.
  bool sequenceLength(uint32_t& count, size_t element_size, size_t element_alignment,
                      const char* what);
  // `count` bytes in place (an octet sequence's elements).
  bool bytes(const uint8_t*& at, size_t count, const char* what);
  // Aligns for a value of `size` bytes (1, 2, 4 or 8).
  bool align(size_t size, const char* what);

 private:
  bool fail(const char* what, const std::string& why);
  // `at`: the offset of the field at fault (a length before its data).
  bool fail(const char* what, const std::string& why, size_t at);
  bool take(size_t size, const char* what, uint64_t& raw);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool little_ = true;
  std::string error_;
};

}  // namespace tavi_lidar::detail
