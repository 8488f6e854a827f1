/*
 * Ends the process with a message on standard error when a check fails. The helpers and the
 * CheckOp template only format their text; they all hand it to LogFatal, which writes it and
 * aborts, so a failed check does not return to its caller.
 */
#include <tavi_lidar/check.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavi_lidar {

void LogFatal(const char* file, int line, const std::string& message) {
  // One write so that the line is not interleaved with output of other threads.
  std::string text = "Fatal error at ";
  text += file;
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += message;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  // abort() need not flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace check_detail {
void NullPointer(const char* file, int line) {
  LogFatal(
      file, line,
      "Null pointer passed to CheckNotNull at " + std::string(file) + ":" + std::to_string(line));
}

void OperandsFailed(const char* expression, const char* file, int line, const std::string& lhs,
                    const std::string& rhs) {
  LogFatal(file, line,
           "Check failed: " + std::string(expression) + " (" + lhs + " vs. " + rhs + ")");
}
}  // namespace check_detail

}  // namespace tavi_lidar

// The caller has already done the comparison and passes its result as `ok`; the operands serve the
// message only, as in "(3 vs. 4)".
template <typename A, typename B>
void CheckOp(const char* expression, const char* file, int line, A lhs, B rhs, bool ok) {
  if (ok) {
    return;
  }
  tavi_lidar::LogFatal(file, line,
                       "Check failed: " + std::string(expression) + " (" + std::to_string(lhs) +
                           " vs. " + std::to_string(rhs) + ")");
}

// The template's body is in this source file, so another pair of operand types needs its own
// instantiation here.
template TAVI_LIDAR_EXPORT void CheckOp<uint64_t, int32_t>(const char*, const char*, int, uint64_t,
                                                           int32_t, bool);
template TAVI_LIDAR_EXPORT void CheckOp<uint64_t, uint64_t>(const char*, const char*, int, uint64_t,
                                                            uint64_t, bool);
