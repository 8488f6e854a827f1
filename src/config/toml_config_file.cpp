#include "config/toml_config_file.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "config/toml_input_bounds.h"

namespace tavi_lidar::config_detail {

namespace {

[[noreturn]] void failFile(const char* what, const std::string& path) {
  throw toml::parse_error(what, toml::source_position{}, std::make_shared<const std::string>(path));
}

}  // namespace

toml::table parseTomlFile(const std::string& path) {
  // A directory opens as a stream that reads nothing, which the parser would
  // take for an empty file.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    failFile("Path is a directory, not a file", path);
  }
  // Read here rather than by the TOML library, so that its size is known
  // before anything is read and its text is checked before it is parsed;
  // the failures keep the library's own texts.
  std::ifstream file(path, std::ios::in | std::ios::binary | std::ios::ate);
  if (!file.is_open()) {
    failFile("File could not be opened for reading", path);
  }
  const std::streamoff size = file.tellg();
  if (size < 0) {
    failFile("Could not determine file size", path);
  }
  if (static_cast<uint64_t>(size) > kMaxTomlFileBytes) {
    failFile(kTomlFileTooLarge, path);
  }
  file.seekg(0, std::ios::beg);
  std::string text(static_cast<size_t>(size), '\0');
  file.read(text.data(), size);
  text.resize(static_cast<size_t>(file.gcount()));
  checkTomlBounds(text, path);
  return toml::parse(text, path);
}

std::string describeTomlError(const toml::parse_error& error, const std::string& path) {
  const toml::source_region& source = error.source();
  const std::string file = source.path ? *source.path : path;
  std::string text(error.description());
  if (source.begin.line > 0) {
    text += " (at line " + std::to_string(source.begin.line) + ", column " +
            std::to_string(source.begin.column) + " of '" + file + "')";
  } else {
    text += " (in '" + file + "')";
  }
  return text;
}

}  // namespace tavi_lidar::config_detail
