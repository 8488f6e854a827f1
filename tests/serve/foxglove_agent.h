#pragma once

// The independent Foxglove client of the serve tests: the npm packages
// @foxglove/ws-protocol, ws and protobufjs, installed on first use into the
// build tree (npm ci from the committed lock file, install scripts off) and
// run with Node.js through foxglove_client/foxglove_agent.mjs. The test
// drives it with commands on its standard input and reads its events (one
// JSON object a line) from its standard output; the points of every decoded
// message land in a file.
//
// Where node, npm or the registry is unavailable the client reports why, and
// tests skip with that message; with TAVI_LIDAR_REQUIRE_FOXGLOVE_CLIENT=1 in
// the environment they fail instead.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavi_test {

// Installs the client once per build tree; nullopt when it is ready, else
// the reason it cannot run.
std::optional<std::string> foxgloveClientUnavailable();

// The points of one decoded message, as the client wrote them.
struct ClientPoints {
  uint32_t channel_id = 0;
  std::vector<uint8_t> data;  // x, y, z, intensity as little-endian floats
};

class FoxgloveAgent {
 public:
  using Event = nlohmann::json;

  explicit FoxgloveAgent(const std::string& url);
  ~FoxgloveAgent();  // closes its input, waits a little, then kills it
  FoxgloveAgent(const FoxgloveAgent&) = delete;
  FoxgloveAgent& operator=(const FoxgloveAgent&) = delete;

  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic);
  // Asks it to close the connection and waits for it to exit.
  void close();

  // The first event (from the start) for which `match` holds, waiting up to
  // `timeout`.
  std::optional<Event> waitFor(const std::function<bool(const Event&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` events match.
  bool waitForCount(const std::function<bool(const Event&)>& match, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t count(const std::function<bool(const Event&)>& match) const;
  std::vector<Event> events() const;
  // Its error output, for failure messages.
  std::string errors() const;
  // The decoded points, in arrival order (complete once it has exited).
  std::vector<ClientPoints> points() const;

 private:
  void send(const nlohmann::json& command);
  void readEvents(int fd);
  bool waitExit(std::chrono::milliseconds timeout);

  std::string dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool ended_ = false;
};

// Event matchers.
inline std::function<bool(const nlohmann::json&)> isEvent(const std::string& name) {
  return [name](const nlohmann::json& e) { return e.value("event", "") == name; };
}
inline std::function<bool(const nlohmann::json&)> isMessageOn(const std::string& topic) {
  return [topic](const nlohmann::json& e) {
    return e.value("event", "") == "message" && e.value("topic", "") == topic;
  };
}

}  // namespace tavi_test

#define TAVI_REQUIRE_FOXGLOVE_CLIENT()                                                     \
  do {                                                                                     \
    if (auto tavi_client_reason_ = ::tavi_test::foxgloveClientUnavailable()) {             \
      if (std::getenv("TAVI_LIDAR_REQUIRE_FOXGLOVE_CLIENT") != nullptr) {                  \
        FAIL() << "independent Foxglove client unavailable: " << *tavi_client_reason_;     \
      }                                                                                    \
      GTEST_SKIP() << "independent Foxglove client unavailable: " << *tavi_client_reason_; \
    }                                                                                      \
  } while (false)
