/*
 * Runs Node.js scripts for the tests: a shell command is built, run through a pipe, and its output
 * parsed as JSON. mcapReaderUnavailable() has to come first, because it puts the scripts and
 * packages into the directory runChecker() starts them from. Point bytes take a separate path, a
 * binary side file next to the recording that readMcapIndexed() unpacks. Test programs share the
 * install directory, so it is changed under a file lock.
 */
#include "mcap_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <tavi_lidar/point_cloud_message.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavi_test {

namespace fs = std::filesystem;

namespace {

// The committed reader project, next to this file.
fs::path sourceDir() {
  return fs::path(__FILE__).parent_path() / "mcap_reader";
}

// Where it is installed: beside the test program, inside the build tree.
fs::path installDir() {
  // Resolved from the running executable, not the working directory: test programs in the same
  // directory share one installation and one lock.
  return fs::read_symlink("/proc/self/exe").parent_path() / "mcap_reader";
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string quoted(const std::string& text) {
  // Inside single quotes the shell gives meaning only to the closing quote, so a quote becomes
  // close, escaped quote, reopen: it's turns into 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.output = std::strerror(errno);
    return result;
  }
  std::array<char, 65536> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit code and gives -1, like a pipe that could not be
  // opened, so testing for non-zero catches both.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> install() {
  if (run("command -v node >/dev/null 2>&1").status != 0) {
    return "node is not installed";
  }
  if (run("command -v npm >/dev/null 2>&1").status != 0) {
    return "npm is not installed";
  }
  const fs::path dir = installDir();
  fs::create_directories(dir);
  // Test programs run in parallel: one installs, the others wait for it.
  const int lock = ::open((dir / ".install.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    return "cannot lock " + (dir / ".install.lock").string();
  }
  std::optional<std::string> failure;
  // A failed install is remembered for a while, so that the other test
  // programs of the same run skip at once instead of each waiting for npm.
  const fs::path failed = dir / ".install-failed";
  // Looked up only with the lock held: a program that waited through another's failed install
  // finds the fresh marker here and skips npm ci below.
  if (fs::exists(failed) &&
      fs::last_write_time(failed) > fs::file_time_type::clock::now() - std::chrono::minutes(10)) {
    failure = readText(failed) + " (remembered for 10 minutes; remove " + failed.string() +
              " to try again)";
  }
  const std::string lock_file = readText(sourceDir() / "package-lock.json");
  const fs::path stamp = dir / ".installed-lock.json";
  for (const char* name :
       {"package.json", "package-lock.json", "check_mcap.mjs", "write_variants.mjs"}) {
    // Other test programs may be running the checker right now: replace a
    // changed file in one step (rename), never rewrite it in place.
    const std::string text = readText(sourceDir() / name);
    if (!fs::exists(dir / name) || readText(dir / name) != text) {
      const fs::path temporary = dir / (std::string(name) + ".new");
      std::ofstream(temporary, std::ios::binary) << text;
      fs::rename(temporary, dir / name);
    }
  }
  // The stamp holds the lock file text of the last successful install, so a changed
  // package-lock.json or deleted packages lead to a new one.
  if (!failure && (!fs::exists(stamp) || readText(stamp) != lock_file ||
                   !fs::exists(dir / "node_modules" / "@mcap" / "core"))) {
    const auto result = run("cd " + quoted(dir.string()) +
                            " && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error"
                            " --fetch-retries=1 --fetch-timeout=30000 2>&1");
    if (result.status != 0) {
      failure = "npm ci failed (registry unreachable?): " + result.output;
      std::ofstream(failed, std::ios::binary) << *failure;
    } else {
      std::ofstream(stamp, std::ios::binary) << lock_file;
      fs::remove(failed);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return failure;
}

nlohmann::json runChecker(const std::vector<std::string>& args,
                          const char* script = "check_mcap.mjs") {
  std::string command = "node " + quoted((installDir() / script).string());
  for (const auto& arg : args) {
    command += " " + quoted(arg);
  }
  // Merging stderr puts the script's own error into the exception. On success the merged text must
  // be one JSON document, or parse() throws.
  const auto result = run(command + " 2>&1");
  if (result.status != 0) {
    throw std::runtime_error(std::string(script) + " failed: " + result.output);
  }
  return nlohmann::json::parse(result.output);
}

}  // namespace

std::optional<std::string> mcapReaderUnavailable() {
  // A function static: install() runs on the first call, and later calls in this process return
  // the stored answer.
  static const std::optional<std::string> reason = install();
  return reason;
}

IndexedReport readMcapIndexed(const std::string& path) {
  IndexedReport report;
  const std::string points_path = path + ".points";
  report.json = runChecker({"indexed", path, points_path});
  const std::string bytes = readText(points_path);
  size_t pos = 0;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
  };
  // An entry is a little-endian sequence, a little-endian byte count and that many bytes. Sequence
  // 7 with 3 bytes starts 07 00 00 00 03 00 00 00 and moves pos on by 8 + 3 = 11.
  while (pos + 8 <= bytes.size()) {
    DecodedPoints points;
    points.sequence = u32(pos);
    const uint32_t size = u32(pos + 4);
    pos += 8;
    if (pos + size > bytes.size()) {
      throw std::runtime_error("truncated points file");
    }
    points.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    report.points.push_back(std::move(points));
  }
  return report;
}

nlohmann::json readMcapStream(const std::string& path) {
  return runChecker({"stream", path});
}

nlohmann::json writeMcapVariants(const std::string& dir) {
  const std::string schema = dir + "/schema.bin";
  // The temporary stream closes at the end of this statement, so the schema is on disk before the
  // script starts.
  std::ofstream(schema, std::ios::binary) << tavi_lidar::pointCloudSchemaData();
  return runChecker({dir, schema}, "write_variants.mjs");
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tavi_recorder_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tavi_test
