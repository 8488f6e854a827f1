/*
 * Prepares an npm project in an install directory that several test programs share, and supplies
 * the shell and file helpers for it. A file lock lets one program at a time check and install; a
 * stamp file records the lock file last installed, and a failure file keeps the others from
 * repeating a failed attempt. An empty optional means the project is ready, otherwise the text
 * says why not.
 */
#include "support/npm_project.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavi_test {

namespace fs = std::filesystem;

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.output = std::strerror(errno);
    return result;
  }
  std::array<char, 65536> buffer{};
  size_t n = 0;
  // Reads to the end before pclose, so a command with much output is neither blocked nor cut off.
  // Only stdout arrives here; callers add 2>&1 for errors.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote can't be escaped inside single quotes, so it closes the text, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A file that can't be opened reads as empty text.
std::string readTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> installNpmProject(const fs::path& source, const fs::path& install,
                                             const std::vector<std::string>& files,
                                             const fs::path& installed_marker) {
  if (runCommand("command -v node >/dev/null 2>&1").status != 0) {
    return "node is not installed";
  }
  if (runCommand("command -v npm >/dev/null 2>&1").status != 0) {
    return "npm is not installed";
  }
  fs::create_directories(install);
  // Test programs run in parallel: one installs, the others wait for it.
  const fs::path lock_path = install / ".install.lock";
  // O_CLOEXEC keeps the commands started below from inheriting the descriptor, which could hold
  // the lock after this program closes it.
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) {
      ::close(lock);
    }
    return "cannot lock " + lock_path.string();
  }
  std::optional<std::string> failure;
  const fs::path failed = install / ".install-failed";
  if (fs::exists(failed) &&
      fs::last_write_time(failed) > fs::file_time_type::clock::now() - std::chrono::minutes(10)) {
    failure = readTextFile(failed) + " (remembered for 10 minutes; remove " + failed.string() +
              " to try again)";
  }
  const std::string lock_file = readTextFile(source / "package-lock.json");
  const fs::path stamp = install / ".installed-lock.json";
  for (const auto& name : files) {
    const std::string text = readTextFile(source / name);
    // Missing and empty files read the same, hence the separate exists test. Renaming a finished
    // copy means no reader sees a half-written file.
    if (!fs::exists(install / name) || readTextFile(install / name) != text) {
      const fs::path temporary = install / (name + ".new");
      std::ofstream(temporary, std::ios::binary) << text;
      fs::rename(temporary, install / name);
    }
  }
  // The marker catches a node_modules that was deleted while the stamp stayed behind.
  if (!failure && (!fs::exists(stamp) || readTextFile(stamp) != lock_file ||
                   !fs::exists(install / "node_modules" / installed_marker))) {
    const auto result = runCommand("cd " + shellQuoted(install.string()) +
                                   " && npm ci --ignore-scripts --no-audit --no-fund "
                                   "--loglevel=error --fetch-retries=1 --fetch-timeout=30000 2>&1");
    if (result.status != 0) {
      failure = "npm ci failed (registry unreachable?): " + result.output;
      std::ofstream(failed, std::ios::binary) << *failure;
    } else {
      // Written only after success, so a first install broken off midway leaves no stamp and runs
      // again.
      std::ofstream(stamp, std::ios::binary) << lock_file;
      fs::remove(failed);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return failure;
}

}  // namespace tavi_test
