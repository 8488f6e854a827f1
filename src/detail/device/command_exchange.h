#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "detail/device/counter_block.h"

namespace tavi_lidar::detail {

// The synchronous request/answer exchange with a lidar: one request at a
// time, one answer slot, a fixed 3-second wait.
//
// Threads: exchange(), setOption() and getOption() run on callers' threads
// and are serialised by the command mutex; onResponse() runs on the
// transport's loop thread and takes only the response mutex, so a received
// answer is never held up by a waiting caller. Lock order: command mutex,
// then response mutex.
class CommandExchange {
 public:
  using Sender = std::function<void(const std::vector<uint8_t>&)>;

  static constexpr std::chrono::seconds kResponseTimeout{3};
  static constexpr size_t kResponseBufferSize = 128;

  // `send` hands one request to the transport; it must not keep the bytes.
  explicit CommandExchange(Sender send);
  // Sends nothing until setSender().
  CommandExchange() = default;
  // Replaces the sender; call before the first exchange.
  void setSender(Sender send) { send_ = std::move(send); }

  // One request, one wait. When out and outLength are given, *outLength
  // receives the answer's payload length and the first min(length, 128) bytes
  // of the response buffer are copied to out (bytes beyond the answer are left
  // from earlier answers). Logs "Timeout waiting for response {}" and throws
  // std::runtime_error("Timeout waiting for response") when no answer comes.
  // `wait` shortens the wait (the heartbeat's probe). Throws
  // std::runtime_error("Connection to the lidar lost") at once, without
  // waiting, while the transport has declared the connection lost.
  void exchange(uint16_t code, void const* data, size_t length, void* out, size_t* outLength,
                std::chrono::milliseconds wait = kResponseTimeout);
  // Sends one request without waiting for its answer (under the command
  // mutex, so after any exchange under way), also while fail-fast is on.
  void sendOnly(uint16_t code, void const* data, size_t length);

  // Raw access by command code: 0, or 1 with "Failed to set option: {}" /
  // "Failed to get option: {}".
  int setOption(uint16_t code, void const* data, size_t length);
  int getOption(uint16_t code, void* data, size_t length, size_t* outLength);

  // Why a received response was not taken as an answer.
  enum class Refusal { kNone, kCrc, kLength };

  // A received packet that starts with the command marker. Refused packets
  // are dropped (their exchange ends by its timeout): a bad CRC, and a
  // response too short for its header, with a payload above 128 bytes or
  // past the received bytes.
  Refusal onResponse(uint8_t const* data, size_t size);
  // onResponse in two steps: the acceptance check (payload points into
  // `data`), then handing an accepted payload to the waiting exchange.
  static Refusal check(uint8_t const* data, size_t size, std::span<const uint8_t>& payload);
  void deliver(std::span<const uint8_t> payload);

  // Off by default. While on, exchange() throws std::runtime_error("Lidar is
  // unreachable") at once, without sending, on every thread but the exempt
  // one (the thread that probes and reconnects).
  void setFailFast(bool on) { fail_fast_ = on; }
  bool failFast() const { return fail_fast_.load(); }
  // Marks the calling thread as the one fail-fast never refuses.
  void exemptThisThread() { exempt_thread_ = std::this_thread::get_id(); }

  // Told of the end of every exchange that was sent: answered, or not
  // (timed out, or failed by a lost connection). Set before the first one.
  void setOutcomeObserver(std::function<void(bool answered)> observer) {
    outcome_observer_ = std::move(observer);
  }
  // The transport declared the connection lost (true: the exchange waiting
  // fails at once, and so does every one until it is back) or up again.
  void setConnectionLost(bool lost);
  bool connectionLost() const { return connection_lost_.load(); }
  // True while an exchange holds the command mutex.
  bool busy() const { return busy_.load(); }
  // False once an exchange went unanswered, until the next answer.
  bool lastAnswered() const { return last_answered_.load(); }

  // Sent, answered and timed-out exchanges, read as one group.
  CommandCounters::Values counters() const { return counters_.snapshot(); }
  uint64_t failedFast() const { return failed_fast_.load(std::memory_order_relaxed); }

 private:
  Sender send_;
  std::mutex command_mutex_;
  std::mutex response_mutex_;
  std::condition_variable response_cv_;
  std::array<uint8_t, kResponseBufferSize> response_buffer_{};
  size_t response_size_ = 0;
  std::atomic<bool> response_received_{false};
  std::atomic<bool> fail_fast_{false};
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> last_answered_{true};
  std::function<void(bool)> outcome_observer_;
  std::atomic<std::thread::id> exempt_thread_{};
  CommandCounters counters_;  // written under the command mutex
  std::atomic<uint64_t> failed_fast_{0};
};

}  // namespace tavi_lidar::detail
