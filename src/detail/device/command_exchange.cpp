/*
 * Runs one blocking request and answer at a time between callers' threads and the transport's loop
 * thread. A caller takes the command mutex, clears the answer flag, hands the built request to the
 * sender and sleeps on the condition variable; the loop thread checks a received packet, copies
 * its payload into the one shared buffer and wakes the caller. A lost connection wakes the same
 * wait, and the two flags tell the caller which of them happened. The option calls wrap this and
 * turn exceptions into a return value of 1.
 */
#include "detail/device/command_exchange.h"

#include <tavi_lidar/command_interface.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "detail/log.h"
#include "detail/protocol/command_packet.h"

namespace tavi_lidar::detail {

CommandExchange::CommandExchange(Sender send) : send_(std::move(send)) {}

void CommandExchange::exchange(uint16_t code, void const* data, size_t length, void* out,
                               size_t* outLength, std::chrono::milliseconds wait) {
  // Tested before the command mutex is taken, so that a refused caller does not queue behind an
  // exchange that is still waiting for its answer.
  if (fail_fast_.load() && exempt_thread_.load() != std::this_thread::get_id()) {
    failed_fast_.fetch_add(1, std::memory_order_relaxed);
    throw std::runtime_error("Lidar is unreachable");
  }
  std::lock_guard<std::mutex> command_lock(command_mutex_);
  if (connection_lost_.load()) {
    failed_fast_.fetch_add(1, std::memory_order_relaxed);
    throw std::runtime_error("Connection to the lidar lost");
  }
  struct Busy {
    std::atomic<bool>& flag;
    explicit Busy(std::atomic<bool>& busy) : flag(busy) { flag = true; }
    ~Busy() { flag = false; }
  } busy(busy_);
  {
    // Cleared before the request leaves: the answer can arrive before send_ returns, and clearing
    // the flag after that would discard it.
    std::lock_guard<std::mutex> lock(response_mutex_);
    response_received_ = false;
  }
  if (send_) {
    send_(buildCommandRequest(code, static_cast<uint8_t const*>(data), length));
  }
  {
    // The scope ends the update before the wait below; left open, it would keep the sequence count
    // odd and snapshot() retrying all that time.
    CommandCounters::Update update(counters_);
    update.add(CommandCounter::commands_sent);
  }

  std::unique_lock<std::mutex> lock(response_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The flag is read again after the wait because a lost connection ends it too. An answer
  // delivered before the loss still counts.
  const bool answered = response_cv_.wait_until(lock, deadline, [this] {
    return response_received_.load() || connection_lost_.load();
  }) && response_received_.load();
  last_answered_ = answered;
  if (!answered) {
    lock.unlock();
    if (connection_lost_.load()) {
      // The loss itself counts as the missing answer.
      failed_fast_.fetch_add(1, std::memory_order_relaxed);
      throw std::runtime_error("Connection to the lidar lost");
    }
    if (outcome_observer_) {
      outcome_observer_(false);
    }
    {
      CommandCounters::Update update(counters_);
      update.add(CommandCounter::commands_timed_out);
    }
    TAVI_LOG_ERROR("Timeout waiting for response {}",
                   asStringLiteral(static_cast<LidarCommandInterface>(code)));
    throw std::runtime_error("Timeout waiting for response");
  }
  {
    CommandCounters::Update update(counters_);
    update.add(CommandCounter::commands_answered);
  }
  if (out != nullptr && outLength != nullptr) {
    *outLength = response_size_;
    // Copied under the response mutex, so that no later packet overwrites the buffer halfway. With
    // length 64 and a 16-byte answer, 64 bytes are copied and *outLength is 16.
    std::memcpy(out, response_buffer_.data(), std::min(length, response_buffer_.size()));
  }
  lock.unlock();
  if (outcome_observer_) {
    outcome_observer_(true);
  }
}

void CommandExchange::sendOnly(uint16_t code, void const* data, size_t length) {
  std::lock_guard<std::mutex> command_lock(command_mutex_);
  if (send_) {
    send_(buildCommandRequest(code, static_cast<uint8_t const*>(data), length));
  }
  CommandCounters::Update update(counters_);
  update.add(CommandCounter::commands_sent);
}

void CommandExchange::setConnectionLost(bool lost) {
  {
    // Without the mutex, the flag could change between a waiter's test and its sleep, and the
    // notification would be missed.
    std::lock_guard<std::mutex> lock(response_mutex_);
    connection_lost_ = lost;
  }
  if (lost) {
    last_answered_ = false;
    response_cv_.notify_all();
  }
}

int CommandExchange::setOption(uint16_t code, void const* data, size_t length) {
  try {
    exchange(code, data, length, nullptr, nullptr);
    return 0;
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to set option: {}", e.what());
    return 1;
  }
}

int CommandExchange::getOption(uint16_t code, void* data, size_t length, size_t* outLength) {
  try {
    // The same memory holds the request and takes the answer, which is copied only after the
    // request was built.
    exchange(code, data, length, data, outLength);
    return 0;
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to get option: {}", e.what());
    return 1;
  }
}

CommandExchange::Refusal CommandExchange::onResponse(uint8_t const* data, size_t size) {
  std::span<const uint8_t> payload;
  const Refusal refusal = check(data, size, payload);
  if (refusal == Refusal::kNone) {
    deliver(payload);
  }
  return refusal;
}

CommandExchange::Refusal CommandExchange::check(uint8_t const* data, size_t size,
                                                std::span<const uint8_t>& payload) {
  std::optional<std::span<const uint8_t>> accepted;
  try {
    accepted = acceptCommandResponse(data, size);
  } catch (const LidarPacketParserError&) {
    return size < kCommandHeaderSize ? Refusal::kLength : Refusal::kCrc;
  }
  if (!accepted) {
    return Refusal::kLength;
  }
  payload = *accepted;
  return Refusal::kNone;
}

void CommandExchange::deliver(std::span<const uint8_t> payload) {
  {
    std::lock_guard<std::mutex> lock(response_mutex_);
    // The copy has no bound of its own, so the payload must be one that check() accepted.
    std::copy(payload.begin(), payload.end(), response_buffer_.begin());
    response_size_ = payload.size();
    response_received_ = true;
  }
  response_cv_.notify_all();
}

}  // namespace tavi_lidar::detail
