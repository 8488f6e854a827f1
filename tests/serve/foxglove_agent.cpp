/*
 * Runs a Node.js client as a child process and lets a test drive it. Commands go out as JSON lines
 * on the child's stdin; a reader thread parses the JSON lines from its stdout into events_, which
 * mutex_ guards and changed_ announces to waiting calls. The child's stderr and its point data go
 * to two files in a temporary directory, read back on request. The script runs from the install
 * directory, so the install step has to succeed before an agent is constructed.
 */
#include "foxglove_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/npm_project.h"

namespace tavi_test {

namespace fs = std::filesystem;

namespace {

// The committed client project, next to this file.
fs::path sourceDir() {
  return fs::path(__FILE__).parent_path() / "foxglove_client";
}

// Where it is installed: beside the test program, inside the build tree.
fs::path installDir() {
  // Resolved from the running executable, so the working directory does not matter.
  return fs::read_symlink("/proc/self/exe").parent_path() / "foxglove_client";
}

std::optional<std::string> install() {
  return installNpmProject(sourceDir(), installDir(),
                           {"package.json", "package-lock.json", "foxglove_agent.mjs"},
                           fs::path("@foxglove") / "ws-protocol");
}

}  // namespace

std::optional<std::string> foxgloveClientUnavailable() {
  // The static runs the install once per process, and later calls get the same result, a failure
  // included.
  static const std::optional<std::string> reason = install();
  return reason;
}

FoxgloveAgent::FoxgloveAgent(const std::string& url) {
  // A client that has exited must not end the test program on the next
  // command.
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "tavi_foxglove_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = pattern;
  int to_child[2];
  int from_child[2];
  // With O_CLOEXEC the child's spare pipe ends vanish at exec, while the dup2 copies on 0 and 1
  // stay open. If the child kept the write end of its own stdin, closing input_ would never give
  // it end of file.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // These strings are built before the fork, so the child allocates nothing between fork and exec.
  const std::string script = (installDir() / "foxglove_agent.mjs").string();
  const std::string points = dir_ + "/points.bin";
  const std::string errors = dir_ + "/stderr.txt";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    const int err = ::open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (err >= 0) {
      ::dup2(err, 2);
    }
    ::execlp("node", "node", script.c_str(), url.c_str(), points.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (pid_ < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    throw std::runtime_error("fork failed");
  }
  input_ = to_child[1];
  reader_ = std::thread([this, fd = from_child[0]] { readEvents(fd); });
}

// Closing input_ gives the client end of file; it has 3 seconds to exit before SIGKILL. The join
// comes after that because the reader blocks until the child's stdout closes. After close() the
// child is reaped and the reader joined, so both steps are skipped.
FoxgloveAgent::~FoxgloveAgent() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (pid_ > 0 && !waitExit(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(3));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void FoxgloveAgent::readEvents(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    std::vector<Event> parsed;
    for (size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      const std::string line = pending.substr(start, end - start);
      start = end + 1;
      try {
        parsed.push_back(nlohmann::json::parse(line));
      } catch (const std::exception&) {
        // A line that is not JSON becomes an event too, so it shows up in events().
        parsed.push_back({{"event", "unreadable"}, {"line", line}});
      }
    }
    // A read can end in mid-line: after {"a":1}\n{"b" the first object is parsed and {"b" stays
    // for the next read.
    pending.erase(0, start);
    if (!parsed.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& event : parsed) {
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Wakes the waiters for good, since no further event can arrive.
  ended_ = true;
  changed_.notify_all();
}

// Polls every 5 ms. A waitpid error also counts as gone, and pid_ becomes -1 so that a reused
// process id is never signalled.
bool FoxgloveAgent::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || done < 0) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// dump() escapes newlines inside strings, so each command stays on one line.
void FoxgloveAgent::send(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  if (input_ >= 0) {
    const ssize_t ignored = ::write(input_, line.data(), line.size());
    (void)ignored;
  }
}

void FoxgloveAgent::subscribe(const std::string& topic) {
  send({{"cmd", "subscribe"}, {"topic", topic}});
}

void FoxgloveAgent::unsubscribe(const std::string& topic) {
  send({{"cmd", "unsubscribe"}, {"topic", topic}});
}

// Returns with the reader joined, so everything the client printed is already in events_. input_
// stays open until the destructor.
void FoxgloveAgent::close() {
  send({{"cmd", "close"}});
  if (pid_ > 0 && !waitExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(3));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

// Each wake-up scans from the first event, so one that arrived before the call matches, and
// repeating the call finds the same one. Empty on timeout or when the output ended without a
// match. match runs with mutex_ held.
std::optional<FoxgloveAgent::Event> FoxgloveAgent::waitFor(
    const std::function<bool(const Event&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool FoxgloveAgent::waitForCount(const std::function<bool(const Event&)>& match, size_t count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto enough = [&] {
    size_t n = 0;
    for (const auto& event : events_) {
      n += match(event) ? 1U : 0U;
    }
    return n >= count;
  };
  // The wait also ends when the output does, so the count is checked again.
  return changed_.wait_for(lock, timeout, [&] { return enough() || ended_; }) && enough();
}

size_t FoxgloveAgent::count(const std::function<bool(const Event&)>& match) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& event : events_) {
    n += match(event) ? 1U : 0U;
  }
  return n;
}

std::vector<FoxgloveAgent::Event> FoxgloveAgent::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string FoxgloveAgent::errors() const {
  return readTextFile(dir_ + "/stderr.txt");
}

// Each record is a channel id and a size, both 4-byte little-endian, then size bytes of data. An
// incomplete last record is dropped.
std::vector<ClientPoints> FoxgloveAgent::points() const {
  const std::string bytes = readTextFile(dir_ + "/points.bin");
  std::vector<ClientPoints> out;
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      // Highest byte first: 02 01 00 00 gives 258. The cast stops a signed char of 0x80 or more
      // from setting the upper bits.
      v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
  };
  size_t pos = 0;
  while (pos + 8 <= bytes.size()) {
    ClientPoints points;
    points.channel_id = u32(pos);
    const uint32_t size = u32(pos + 4);
    pos += 8;
    if (size > bytes.size() - pos) {
      break;  // cut short by a kill
    }
    points.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    out.push_back(std::move(points));
  }
  return out;
}

}  // namespace tavi_test
