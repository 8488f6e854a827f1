/*
 * Runs a Chromium browser as a child process and drives it through a pair of pipes with DevTools
 * messages, JSON texts that each end in a NUL byte. Opening it starts the process, waits for its
 * first answer and attaches to its page; the session id gained there addresses the later page
 * commands. Scripts, heap readings and screenshots all go through one request function, which
 * sends a single command and reads until the answer with the same id arrives. Closing asks the
 * browser to quit, kills it if it lingers, and removes its files.
 */
#include "headless_browser.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tavi_test {

namespace {

using Clock = std::chrono::steady_clock;

std::string browserPath() {
  if (const char* path = std::getenv("TAVI_CHROMIUM")) {
    return path;
  }
  return "/usr/bin/chromium";
}

// Collects six bits per character and emits a byte whenever eight are there. "TQ==" gives T = 19
// and Q = 16, so bits is 19 * 64 + 16 = 1232 with 12 bits held; shifted right by 4 that is 77, the
// letter M. Padding and line breaks are skipped, and leftover bits are dropped.
std::vector<uint8_t> fromBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) {
      continue;
    }
    // Bits already emitted are never cleared; they move up and out of the word, and the cast to a
    // byte below cuts them off. At most 12 bits are pending at a time.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> HeadlessBrowser::unavailable() {
  const std::string path = browserPath();
  if (::access(path.c_str(), X_OK) != 0) {
    return "no browser at " + path + " (install Debian's chromium, or set TAVI_CHROMIUM)";
  }
  return std::nullopt;
}

HeadlessBrowser::~HeadlessBrowser() {
  close();
}

// Returns nothing on success and otherwise the reason as text. A failure after the fork leaves the
// process id, pipes and directory in the members, where close() finds them.
std::optional<std::string> HeadlessBrowser::open(const std::string& url, int width, int height) {
  if (auto why = unavailable()) {
    return why;
  }
  // A writable array, because mkdtemp puts the real name in place of the X characters.
  char dir_template[] = "/tmp/tavi-viewer-browser-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    return std::string("cannot make a profile directory: ") + std::strerror(errno);
  }
  profile_dir_ = dir_template;

  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these descriptors out of the browser; it gets only the duplicates made in
  // the child, which do not inherit the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  std::vector<std::string> args = {
      browserPath(),
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--no-default-browser-check",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_dir_,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
  if (::geteuid() == 0) {
    args.push_back("--no-sandbox");  // the sandbox refuses to run as root
  }
  args.push_back(url);
  // The pointers refer into the strings of args, so nothing may be added to args from here on.
  // Both lists are built before the fork, which leaves the child only system calls to make.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Lies beside the profile directory, not in it, and is therefore removed separately in close().
  const std::string log_path = profile_dir_ + ".log";

  pid_ = ::fork();
  if (pid_ < 0) {
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid_ == 0) {
    // Child: the pipe ends become descriptors 3 (commands) and 4 (answers).
    const int in = ::dup(to_child[0]);
    // Both ends are copied to fresh numbers first. A pipe end may already be 3 or 4: dup2 onto
    // itself would keep its close-on-exec flag, and onto the other end would overwrite it.
    const int out = ::dup(from_child[1]);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null_in >= 0) {
      ::dup2(null_in, 0);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends were closed just above. If this process kept the writing end of the answer
  // pipe, a read would not see the end of the stream when the browser exits.
  to_browser_ = to_child[1];
  from_browser_ = from_child[0];

  // Also serves as the wait for startup: the command sits in the pipe until the browser reads it,
  // hence the longer limit. It goes to the browser itself, as there is no page session yet.
  const auto targets =
      call("Target.getTargets", nlohmann::json::object(), false, std::chrono::seconds(20));
  if (!targets) {
    // The end of what it printed says why.
    std::ifstream log(log_path);
    std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (printed.size() > 1500) {
      printed = "..." + printed.substr(printed.size() - 1500);
    }
    return "the browser did not answer on its DevTools pipe; it printed: " +
           (printed.empty() ? std::string("nothing") : printed);
  }
  std::string target_id;
  for (const auto& info : (*targets)["targetInfos"]) {
    if (info.value("type", "") == "page") {
      target_id = info.value("targetId", "");
      break;
    }
  }
  if (target_id.empty()) {
    return "the browser has no page";
  }
  // With flatten, page commands travel over this same pipe and are told apart by a sessionId field
  // in the message, which call() adds.
  const auto attached =
      call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, false);
  if (!attached || !attached->contains("sessionId")) {
    return "cannot attach to the browser's page";
  }
  session_ = (*attached)["sessionId"].get<std::string>();
  return std::nullopt;
}

// Nothing comes back alike for a timeout, an error answer, a closed pipe and a browser that is
// gone. The time limit starts once the command has been written.
std::optional<nlohmann::json> HeadlessBrowser::call(const std::string& method,
                                                    nlohmann::json params, bool on_page,
                                                    std::chrono::milliseconds timeout) {
  if (to_browser_ < 0) {
    return std::nullopt;
  }
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (on_page) {
    message["sessionId"] = session_;
  }
  std::string text = message.dump();
  // The NUL ends the message. It cannot occur inside, since the JSON writer escapes control
  // characters.
  text.push_back('\0');
  // A pipe may take only part of a long message, so the rest is sent in further rounds.
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) {
      return std::nullopt;
    }
    sent += static_cast<size_t>(n);
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Whole messages already buffered first.
    for (size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
      // One read can hold several messages or a part of one. From "A", NUL, "B" this takes A and
      // leaves B until its own NUL arrives.
      const std::string one = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto answer = nlohmann::json::parse(one, nullptr, false);
      // A late answer to a call that timed out carries an older id and is dropped here as well.
      if (answer.is_discarded() || !answer.contains("id") || answer["id"] != id) {
        continue;  // events and other answers
      }
      if (answer.contains("error")) {
        return std::nullopt;
      }
      return answer.value("result", nlohmann::json::object());
    }
    pollfd p{from_browser_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, because a negative value would make poll wait without limit. A timeout or an
    // interrupted wait goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof(chunk));
    if (n <= 0) {
      return std::nullopt;  // the browser is gone
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    // Screenshots arrive as one large message; nothing else should grow it.
    if (buffer_.size() > (size_t{64} << 20)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Gives null when the call fails or the script throws, and also when its value is null or
// undefined, so callers cannot tell these apart.
nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  const auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!result || result->contains("exceptionDetails") || !result->contains("result")) {
    return nullptr;
  }
  return (*result)["result"].value("value", nlohmann::json());
}

bool HeadlessBrowser::waitUntilTrue(const std::string& expression,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Only the boolean true counts; a JSON number 1 is not equal to it. A failed evaluation gives
    // null and is simply tried again.
    if (evaluate(expression) == true) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Collects garbage first, so that the figure reflects what the page still holds and not what
// happens to await collection.
std::optional<double> HeadlessBrowser::heapUsedAfterGc() {
  if (!call("HeapProfiler.collectGarbage", nlohmann::json::object())) {
    return std::nullopt;
  }
  const auto usage = call("Runtime.getHeapUsage", nlohmann::json::object());
  if (!usage || !usage->contains("usedSize")) {
    return std::nullopt;
  }
  return (*usage)["usedSize"].get<double>();
}

std::vector<uint8_t> HeadlessBrowser::screenshot() {
  const auto result = call("Page.captureScreenshot", {{"format", "png"}});
  if (!result || !result->contains("data")) {
    return {};
  }
  return fromBase64((*result)["data"].get<std::string>());
}

// Every step resets its member, so a second call, such as the destructor's after an explicit
// close, finds nothing left to do.
void HeadlessBrowser::close() {
  if (pid_ > 0) {
    (void)call("Browser.close", nlohmann::json::object(), false, std::chrono::seconds(3));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid returns 0 while the browser still runs; any other result ends the loop, and an
    // exited child is reaped by it. After five seconds the browser is killed and then waited for.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }
  if (to_browser_ >= 0) {
    ::close(to_browser_);
    to_browser_ = -1;
  }
  if (from_browser_ >= 0) {
    ::close(from_browser_);
    from_browser_ = -1;
  }
  if (!profile_dir_.empty()) {
    // Removal comes after the process has ended, so the browser no longer writes there. Errors go
    // into this code instead of being thrown, as the destructor runs this too.
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir_, ignored);
    std::filesystem::remove(profile_dir_ + ".log", ignored);
    profile_dir_.clear();
  }
}

// Gives three bytes per pixel, so 100 by 50 pixels fill 15'000 bytes. Empty or unreadable input
// gives a default image.
RgbImage decodePng(const std::vector<uint8_t>& png) {
  RgbImage image;
  png_image reader;
  std::memset(&reader, 0, sizeof(reader));
  reader.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&reader, png.data(), png.size())) {
    return image;
  }
  // Must be set before the size is computed, because PNG_IMAGE_SIZE depends on the output format.
  reader.format = PNG_FORMAT_RGB;
  image.rgb.resize(PNG_IMAGE_SIZE(reader));
  if (!png_image_finish_read(&reader, nullptr, image.rgb.data(), 0, nullptr)) {
    png_image_free(&reader);
    // Returns a new image, since the buffer of the other has already been resized and may be
    // partly filled.
    return {};
  }
  image.width = static_cast<int>(reader.width);
  image.height = static_cast<int>(reader.height);
  return image;
}

}  // namespace tavi_test
