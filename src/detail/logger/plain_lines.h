#pragma once

// The few lines the library prints straight to standard output or standard
// error instead of logging them (discovery, device manager, logger teardown).
// A Logger whose console stream is standard error turns them into records of
// the process-wide logger, so that a host can keep its standard output to
// itself and its console level governs every line.

#include <spdlog/common.h>

#include <string>

namespace tavi_lidar::detail {

enum class PlainStream { OUT, ERR };

// Set by each Logger when it is built; false until then.
void setPlainLinesAsRecords(bool as_records);
bool plainLinesAsRecords();

// `text` and a line end to `stream`, or, when plain lines are records, one
// record at `level` (to standard error when no default logger exists).
void writePlainLine(spdlog::level::level_enum level, PlainStream stream, const std::string& text,
                    const spdlog::source_loc& location);

}  // namespace tavi_lidar::detail

#define TAVI_PLAIN_LINE(level, stream, text)                                                   \
  ::tavi_lidar::detail::writePlainLine(level, ::tavi_lidar::detail::PlainStream::stream, text, \
                                       ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION})
