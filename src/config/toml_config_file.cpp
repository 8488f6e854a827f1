#include "config/toml_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "config/toml_input_bounds.h"

namespace tavi_lidar::config_detail {

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

[[noreturn]] void failFile(const char* what, const std::string& path) {
  throw toml::parse_error(what, toml::source_position{}, std::make_shared<const std::string>(path));
}

}  // namespace

toml::table parseTomlFile(const std::string& path) {
  // Opened without blocking and checked before anything is read: opening a
  // FIFO for reading would wait for a writer, reading a device may never end,
  // and a directory reads as an empty file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    failFile("File could not be opened for reading", path);
  }
  const FileCloser closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    failFile("Could not determine file size", path);
  }
  if (S_ISDIR(status.st_mode)) {
    failFile("Path is a directory, not a file", path);
  }
  if (!S_ISREG(status.st_mode)) {
    failFile(kNotRegularFile, path);
  }
  if (status.st_size < 0) {
    failFile("Could not determine file size", path);
  }
  if (static_cast<uint64_t>(status.st_size) > kMaxTomlFileBytes) {
    failFile(kTomlFileTooLarge, path);
  }
  // Read here rather than by the TOML library, so that its size is known
  // before anything is read and its text is checked before it is parsed;
  // the failures keep the library's own texts. A file that grows meanwhile
  // is read up to the bound.
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      failFile("File could not be read", path);
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  text.resize(filled);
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
