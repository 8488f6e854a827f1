#pragma once

// Fatal checks guard internal invariants only (never bad input from files,
// hosts or lidars). Each writes one line to standard error, without the
// logger, and aborts the process.

#include <tavi_lidar/export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tavi_lidar {

// Writes "Fatal error at <file>:<line>: <message>" to standard error and aborts.
[[noreturn]] TAVI_LIDAR_EXPORT void LogFatal(const char* file, int line,
                                             const std::string& message);

namespace check_detail {
[[noreturn]] TAVI_LIDAR_EXPORT void NullPointer(const char* file, int line);
}  // namespace check_detail

template <typename T>
T* CheckNotNull(T* pointer, const char* file, int line) {
  if (pointer == nullptr) {
    check_detail::NullPointer(file, line);
  }
  return pointer;
}

// Returns `pointer`; aborts with a fatal line naming file and line when it is null.
template <typename T>
std::shared_ptr<T>& CheckNotNull(std::shared_ptr<T>& pointer, const char* file, int line) {
  if (pointer == nullptr) {
    check_detail::NullPointer(file, line);
  }
  return pointer;
}

// Returns `pointer`; aborts with a fatal line naming file and line when it is null.
template <typename T>
const std::shared_ptr<T>& CheckNotNull(const std::shared_ptr<T>& pointer, const char* file,
                                       int line) {
  if (pointer == nullptr) {
    check_detail::NullPointer(file, line);
  }
  return pointer;
}

// Returns `pointer`; aborts with a fatal line naming file and line when it is null.
template <typename T, typename D>
std::unique_ptr<T, D>& CheckNotNull(std::unique_ptr<T, D>& pointer, const char* file, int line) {
  if (pointer == nullptr) {
    check_detail::NullPointer(file, line);
  }
  return pointer;
}

// Returns `pointer`; aborts with a fatal line naming file and line when it is null.
template <typename T, typename D>
const std::unique_ptr<T, D>& CheckNotNull(const std::unique_ptr<T, D>& pointer, const char* file,
                                          int line) {
  if (pointer == nullptr) {
    check_detail::NullPointer(file, line);
  }
  return pointer;
}

}  // namespace tavi_lidar

// When ok is false: "Check failed: <expression> (<lhs> vs. <rhs>)" through LogFatal.
template <typename A, typename B>
void CheckOp(const char* expression, const char* file, int line, A lhs, B rhs, bool ok);

extern template TAVI_LIDAR_EXPORT void CheckOp<uint64_t, int32_t>(const char*, const char*, int,
                                                                  uint64_t, int32_t, bool);
extern template TAVI_LIDAR_EXPORT void CheckOp<uint64_t, uint64_t>(const char*, const char*, int,
                                                                   uint64_t, uint64_t, bool);

#define TAVI_CHECK_NOTNULL(pointer) ::tavi_lidar::CheckNotNull((pointer), __FILE__, __LINE__)

// A comparison check with both values in the message.
#define TAVI_CHECK_OP(lhs, op, rhs, text)                                             \
  ::CheckOp<uint64_t, uint64_t>(text, __FILE__, __LINE__, static_cast<uint64_t>(lhs), \
                                static_cast<uint64_t>(rhs), (lhs)op(rhs))

// A check that compares nothing: its fixed text goes straight to LogFatal.
#define TAVI_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::tavi_lidar::LogFatal(__FILE__, __LINE__, "Check failed: " #condition); \
    }                                                                          \
  } while (false)
