/*
 * Turns an option into a command code and runs it through the command exchange, for writes and
 * reads alike. commandFor() picks the code for the direction, and without one nothing is sent.
 * Exceptions derived from std::exception that the exchange throws are logged and become a return
 * of 1.
 */
#include "detail/device/option_access.h"

#include <tavi_lidar/command_interface.h>

#include <optional>
#include <utility>

#include "detail/device/command_exchange.h"
#include "detail/device/lidar_option_mapper.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

enum class Direction { kSet, kGet };

// The option's command in one direction; logs "Unknown option: {}" when the
// map has none.
std::optional<uint16_t> commandFor(LidarOption option, Direction direction) {
  const auto& map = LidarOptionMapper::getCommandMap();
  const auto it = map.find(option);
  if (it != map.end()) {
    const auto code =
        static_cast<uint16_t>(direction == Direction::kSet ? it->second.first : it->second.second);
    // An option that is in the map but has no command in this direction ends in the same log line
    // and empty result as one that is absent.
    if (code != kNoCommand) {
      return code;
    }
  }
  TAVI_LOG_ERROR("Unknown option: {}", static_cast<uint32_t>(option));
  return std::nullopt;
}

}  // namespace

namespace device_detail {

std::runtime_error getOptionFailure(LidarOption const& option, int result) {
  return std::runtime_error(fmt::format("Failed to get option: {} with error: {}",
                                        asStringLiteral(option),
                                        asStringLiteral(static_cast<Status>(result))));
}

std::runtime_error notSupported(LidarOption const& option) {
  return std::runtime_error(fmt::format("Option {} is not supported", asStringLiteral(option)));
}

void logGettingOption(LidarOption const& option) {
  TAVI_LOG_INFO("Getting option: {}", asStringLiteral(option));
}

}  // namespace device_detail

OptionAccess::OptionAccess(CommandExchange& exchange, Written written)
    : exchange_(exchange), written_(std::move(written)) {}

int OptionAccess::set(LidarOption option, void const* data, size_t size) {
  TAVI_LOG_INFO("Setting option: {}", asStringLiteral(option));
  const auto code = commandFor(option, Direction::kSet);
  if (!code) {
    return 1;
  }
  try {
    exchange_.exchange(*code, data, size, nullptr, nullptr);
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to set option: {} with error: {}", asStringLiteral(option), e.what());
    return 1;
  }
  // Reached only when the exchange did not throw, so a failed write is not announced. The callback
  // is called without a check and must not be empty.
  written_(option, data, size);
  return 0;
}

int OptionAccess::get(LidarOption option, void* data, size_t size, size_t* outLength,
                      std::chrono::milliseconds wait) {
  const auto code = commandFor(option, Direction::kGet);
  if (!code) {
    return 1;
  }
  try {
    // The same buffer is request and answer: the caller must fill it before the call, and its
    // request bytes may be overwritten by the answer.
    exchange_.exchange(*code, data, size, data, outLength, wait);
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to get option: {} with error: {}", asStringLiteral(option), e.what());
    return 1;
  }
  return 0;
}

}  // namespace tavi_lidar::detail
