/*
 * Appends the base64 text of a byte buffer to a string, three bytes to four characters at a time.
 */
#pragma once

// Standard base64 (RFC 4648, with padding), as browsers' atob() and the
// Foxglove protocol's schemas take it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavi_cli {

inline void appendBase64(std::string& out, const uint8_t* data, size_t size) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four bytes give (4 + 2) / 3 * 4 = 8 characters, padding included.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A missing byte counts as zero bits: 77 alone gives indices 19 and 16, so "TQ==".
  if (i < size) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0U);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace tavi_cli
