#pragma once

// Bounds on the text of a TOML configuration file, checked before the TOML
// library reads it. The library recurses once per level of the tree it
// builds, and every dotted part of a key or table header is such a level: a
// header or key of some 30,000 parts overflows an 8 MiB stack, a few
// thousand a thread's smaller one. The bounds are far beyond any real
// configuration (a few levels deep, a few kilobytes long) and far below what
// overflows.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavi_lidar::config_detail {

// Larger files are refused before they are read. Sections are converted to
// JSON text indented four spaces per level, so a file of short values deep
// down grows some hundredfold in memory on its way to the loaders: 1 MiB
// (tens of thousands of lines, thousands of device entries) keeps that near
// 100 MB.
inline constexpr size_t kMaxTomlFileBytes = size_t{1024} * 1024;
inline constexpr const char* kTomlFileTooLarge = "file is larger than 1 MiB";

// A path that is neither a regular file nor a directory (a FIFO, a socket, a
// device) is refused before it is read.
inline constexpr const char* kNotRegularFile = "Path is not a regular file";

// Dotted parts of one key: in a table header ("[a.b.c]" has 3), an array of
// tables header, a key-value pair or a key of an inline table.
inline constexpr size_t kMaxTomlKeyParts = 128;

// Depth of any table, array or value below the root: each dotted part of a
// header or key is one level, each element of an array one more. This also
// keeps nested arrays and inline tables well below the TOML library's own
// limit of 256 nested values.
inline constexpr size_t kMaxTomlNesting = 128;

// Throws toml::parse_error, placed at the key or bracket that passes a bound,
// naming `path`. Linear in the text and without recursion; strings and
// comments are skipped, so their dots and brackets count for nothing. The
// check reads any text: what it cannot make sense of it leaves to the TOML
// library, which refuses it.
void checkTomlBounds(std::string_view text, const std::string& path);

}  // namespace tavi_lidar::config_detail
