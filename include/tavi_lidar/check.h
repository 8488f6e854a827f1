#pragma once

// Fatal checks guard internal invariants only (never bad input from files,
// hosts or lidars). Each writes one line to standard error, without the
// logger, and aborts the process.

#include <tavi_lidar/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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

namespace tavi_lidar::check_detail {

[[noreturn]] TAVI_LIDAR_EXPORT void OperandsFailed(const char* expression, const char* file,
                                                   int line, const std::string& lhs,
                                                   const std::string& rhs);

// One side of a checked comparison. Integers compare by value whatever their
// signedness (-1 is less than 1u), so a check never passes or fails through
// a conversion; other types use their own operators.
template <typename T>
struct Operand {
  const T& value;  // the operand as the check was given it
};

template <typename A, typename B>
constexpr bool bothIntegers() {
  return std::is_integral_v<A> && std::is_integral_v<B> && !std::is_same_v<A, bool> &&
         !std::is_same_v<B, bool>;
}

#define TAVI_CHECK_DETAIL_OPERATOR(op, integers)             \
  template <typename A, typename B>                          \
  constexpr bool operator op(Operand<A> lhs, const B& rhs) { \
    if constexpr (bothIntegers<A, B>()) {                    \
      return integers(lhs.value, rhs);                       \
    } else {                                                 \
      return lhs.value op rhs;                               \
    }                                                        \
  }
TAVI_CHECK_DETAIL_OPERATOR(==, std::cmp_equal)
TAVI_CHECK_DETAIL_OPERATOR(!=, std::cmp_not_equal)
TAVI_CHECK_DETAIL_OPERATOR(<, std::cmp_less)
TAVI_CHECK_DETAIL_OPERATOR(<=, std::cmp_less_equal)
TAVI_CHECK_DETAIL_OPERATOR(>, std::cmp_greater)
TAVI_CHECK_DETAIL_OPERATOR(>=, std::cmp_greater_equal)
#undef TAVI_CHECK_DETAIL_OPERATOR

template <typename T>
std::string operandText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else {
    return "?";
  }
}

// Each operand is evaluated once, here, as an argument.
template <typename A, typename B, typename Compare>
void checkOperands(const char* expression, const char* file, int line, const A& lhs, const B& rhs,
                   Compare compare) {
  if (!compare(Operand<A>{lhs}, rhs)) {
    OperandsFailed(expression, file, line, operandText(lhs), operandText(rhs));
  }
}

}  // namespace tavi_lidar::check_detail

// A comparison check: "Check failed: <lhs> <op> <rhs> (<value> vs. <value>)".
// Each operand is evaluated once and compared in its own type.
#define TAVI_CHECK_OP(lhs, op, rhs)                                \
  ::tavi_lidar::check_detail::checkOperands(                       \
      #lhs " " #op " " #rhs, __FILE__, __LINE__, (lhs), (rhs),     \
      [](const auto& tavi_check_lhs, const auto& tavi_check_rhs) { \
        return tavi_check_lhs op tavi_check_rhs;                   \
      })

// A check that compares nothing: its fixed text goes straight to LogFatal.
#define TAVI_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::tavi_lidar::LogFatal(__FILE__, __LINE__, "Check failed: " #condition); \
    }                                                                          \
  } while (false)
