#pragma once

// A headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// NUL-terminated JSON messages on file descriptors 3 and 4), for the viewer
// tests. One browser process per object, started with a fresh profile and
// everything that would reach outside this machine switched off; the
// destructor closes it and reaps it.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavi_test {

class HeadlessBrowser {
 public:
  // Why no browser can run here (nullopt when one can).
  static std::optional<std::string> unavailable();

  HeadlessBrowser() = default;
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Starts the browser on `url` and attaches to its page. Returns the reason
  // when it cannot.
  std::optional<std::string> open(const std::string& url, int width = 1000, int height = 760);

  // The page's value of a JavaScript expression (returned by value); null
  // when it throws or the browser does not answer.
  nlohmann::json evaluate(const std::string& expression);
  // Polls `expression` until it yields true or the timeout passes.
  bool waitUntilTrue(const std::string& expression, std::chrono::milliseconds timeout);
  // The page's JavaScript heap in use, in bytes, after a full collection.
  std::optional<double> heapUsedAfterGc();
  // A PNG of the page as shown; empty on failure.
  std::vector<uint8_t> screenshot();

 private:
  // Sends a command and waits for its answer; nullopt on timeout or error.
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                     bool on_page = true,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_dir_;
  std::string session_;
  std::string buffer_;
  int next_id_ = 1;
};

// The RGB pixels of a PNG; empty on failure.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};
RgbImage decodePng(const std::vector<uint8_t>& png);

}  // namespace tavi_test

// Skips the test with the reason a browser cannot run, or fails it when
// TAVI_LIDAR_REQUIRE_BROWSER is set in the environment (CI installs one).
#define TAVI_BROWSER_UNAVAILABLE(reason)                                   \
  do {                                                                     \
    if (std::getenv("TAVI_LIDAR_REQUIRE_BROWSER") != nullptr) {            \
      FAIL() << "headless browser required but unavailable: " << (reason); \
    }                                                                      \
    GTEST_SKIP() << "headless browser unavailable: " << (reason);          \
  } while (false)
