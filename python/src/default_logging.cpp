#include "default_logging.h"

#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "py_threads.h"

namespace tavi_lidar::python {

namespace {

namespace py = pybind11;

// Larger files are refused by the library's own readers; nothing to look at.
constexpr std::uintmax_t kLargestConfigFile = 1024 * 1024;

constexpr const char* kDefaultLogging =
    "[logging]\n"
    "console_log_level = \"warning\"\n"
    "file_log_level = \"warning\"\n"
    "log_to_file = false\n"
    "console_stream = \"stderr\"\n";

struct LoggingState {
  std::mutex mutex;
  // Every Logger built through the module, never destroyed: destroying any
  // Logger shuts the library's logging down altogether, a newer Logger's
  // included. Deliberately leaked: at exit the library may still log from
  // its threads. A process makes a handful of them.
  std::vector<std::shared_ptr<Logger>> kept;
  std::shared_ptr<Logger> current;
  bool configured = false;  // a Logger or a file's section replaced the default
};

LoggingState& state() {
  static auto* const instance = new LoggingState();
  return *instance;
}

// A private temporary file holding `text`, removed when this goes.
class TemporaryToml {
 public:
  explicit TemporaryToml(const std::string& text) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavi_lidar-logging-XXXXXX.toml").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) {
      return;
    }
    path_ = name.data();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      std::filesystem::remove(path_);
      path_.clear();
    }
  }
  ~TemporaryToml() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  TemporaryToml(const TemporaryToml&) = delete;
  TemporaryToml& operator=(const TemporaryToml&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether the TOML file at `path` has a [logging] table. Anything that keeps
// it from being read answers no: the library's reader reports it later.
bool hasLoggingSection(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > kLargestConfigFile || error) {
    return false;
  }
  try {
    const py::module_ tomllib = py::module_::import("tomllib");
    const py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    py::object data;
    try {
      data = tomllib.attr("load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return py::isinstance<py::dict>(data) && data.contains("logging") &&
           py::isinstance<py::dict>(data["logging"]);
  } catch (const py::error_already_set&) {
    return false;
  }
}

}  // namespace

void installDefaultLogging() {
  const TemporaryToml file(kDefaultLogging);
  if (file.path().empty()) {
    return;
  }
  // The library builds its process logger with the first device manager,
  // from that manager's file: an empty manager over this file builds it
  // quiet, and later managers share it.
  py::gil_scoped_release release;
  try {
    const DeviceManager manager(file.path());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavi_lidar: cannot set up the default logging: %s\n", error.what());
  }
}

std::shared_ptr<Logger> adoptLogger(std::shared_ptr<Logger> logger) {
  LoggingState& logging = state();
  std::lock_guard<std::mutex> lock(logging.mutex);
  logging.kept.push_back(logger);
  logging.current = logger;
  logging.configured = true;
  return logger;
}

bool applyFileLogging(const std::string& path) {
  {
    LoggingState& logging = state();
    std::lock_guard<std::mutex> lock(logging.mutex);
    if (logging.configured) {
      return false;
    }
  }
  if (!hasLoggingSection(path)) {
    return false;
  }
  std::shared_ptr<Logger> logger;
  {
    py::gil_scoped_release release;
    logger = std::make_shared<Logger>(std::make_shared<LoggerConfig>(path));
  }
  adoptLogger(std::move(logger));
  return true;
}

std::shared_ptr<Logger> currentLogger() {
  LoggingState& logging = state();
  std::lock_guard<std::mutex> lock(logging.mutex);
  return logging.current;
}

}  // namespace tavi_lidar::python
