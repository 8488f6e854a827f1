#pragma once

// --json: one JSON document on standard output, for scripts. The keys of each
// command's document are listed in the README.

#include <tavi_lidar/device_statistics.h>

#include <nlohmann/json.hpp>
#include <string>

#include "option_table.h"
#include "stream_figures.h"

namespace tavi_cli {

// Writes the document, indented, followed by a newline, and flushes. Bytes
// that are not UTF-8 (text from a lidar) become U+FFFD.
void printJson(const nlohmann::json& document);

// An option's value as read by readOption: a number for integer options, a
// string for addresses and text.
nlohmann::json optionValueJson(const OptionEntry& entry, const std::string& text);

// Every counter of DeviceStatistics under its field name; "channels" is an
// array of the per-socket counters, "kernel_drops" null where the kernel does
// not report them.
nlohmann::json statisticsJson(const tavi_lidar::DeviceStatistics& statistics);

// The figures counted from the frames the tool saw, over `elapsed_s`:
// revolutions, seconds, revolutions_per_second, points, missing (frame-id
// gaps) and incomplete.
nlohmann::json streamFiguresJson(const StreamSnapshot& total, double elapsed_s);

// stream's summary: the figures above and, under "library", the device's
// revolutions_published, revolutions_incomplete, revolutions_missing and
// kernel_drops (null where the kernel does not report them).
nlohmann::json streamSummaryJson(const StreamSnapshot& total, double elapsed_s,
                                 const tavi_lidar::DeviceStatistics& statistics);

}  // namespace tavi_cli
