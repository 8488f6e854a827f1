#include "detail/logger/plain_lines.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <iostream>

namespace tavi_lidar::detail {

namespace {

std::atomic<bool> g_plain_lines_as_records{false};

}  // namespace

void setPlainLinesAsRecords(bool as_records) {
  g_plain_lines_as_records.store(as_records);
}

bool plainLinesAsRecords() {
  return g_plain_lines_as_records.load();
}

void writePlainLine(spdlog::level::level_enum level, PlainStream stream, const std::string& text,
                    const spdlog::source_loc& location) {
  if (!plainLinesAsRecords()) {
    (stream == PlainStream::OUT ? std::cout : std::cerr) << text << std::endl;
    return;
  }
  if (auto logger = spdlog::default_logger()) {
    logger->log(location, level, text);
    return;
  }
  // The host asked to keep standard output to itself: once the logger is
  // gone, standard error is the only place left.
  std::cerr << text << std::endl;
}

}  // namespace tavi_lidar::detail
