#pragma once

#include <tavi_lidar/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>

namespace tavi_lidar::detail {

class CommandExchange;

// Option access by LidarOption: the option map gives the command of each
// direction, the command exchange carries it. Failures are logged and
// returned as 1, never thrown.
class OptionAccess {
 public:
  // Told of every write that succeeded, with the bytes written.
  using Written = std::function<void(LidarOption option, void const* data, size_t size)>;

  OptionAccess(CommandExchange& exchange, Written written);

  int set(LidarOption option, void const* data, size_t size);
  // The answer is read into `data` (at most `size` bytes), whose first bytes
  // are sent as the request payload.
  // `wait` shortens the exchange's wait (see CommandExchange::exchange).
  int get(LidarOption option, void* data, size_t size, size_t* outLength,
          std::chrono::milliseconds wait = std::chrono::seconds(3));

 private:
  CommandExchange& exchange_;
  Written written_;
};

// The messages of the typed read (DeviceImpl::getOption<T>).
namespace device_detail {
std::runtime_error getOptionFailure(LidarOption const& option, int result);
std::runtime_error notSupported(LidarOption const& option);
void logGettingOption(LidarOption const& option);
}  // namespace device_detail

}  // namespace tavi_lidar::detail
