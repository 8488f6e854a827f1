#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/lidar_capabilities.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "detail/frame/laser_scan_meta.h"

namespace tavi_lidar::detail {

class NetworkComm;

// The implementation behind Device: the command exchange, option access,
// lifecycle with heartbeat, scan assembly and frame delivery.
//
// Threads: host threads call the public operations; the transport's loop
// thread runs genericDataCallback and everything below it (scan assembly,
// publication, frame callbacks); the heartbeat thread, when enabled, performs
// one exchange per interval. Command exchanges are serialised by
// command_mutex_; the loop thread only takes response_mutex_ (never
// command_mutex_), so a received answer is never held up by a waiting caller.
class DeviceImpl {
 public:
  // Runs init(); any exception propagates after the members built so far are
  // destroyed.
  explicit DeviceImpl(std::shared_ptr<DeviceConfig> const& config);
  ~DeviceImpl();
  DeviceImpl(const DeviceImpl&) = delete;
  DeviceImpl& operator=(const DeviceImpl&) = delete;

  LidarType getType() const { return type_; }
  std::string getName() const { return name_; }
  bool isNetworkReachable() const { return reachable_.load(); }
  DeviceInfo getInfo() const { return info_; }
  bool isOptionSupported(LidarOption const& option) const;
  bool isOptionSupported(LidarOption const& option, LidarOptionPermission const& permission) const;
  bool isStreamSupported(LidarStreamType const& stream) const;

  int start();
  int start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback);
  int stop();

  // One request, one wait of 3 seconds. When out and outLength are given,
  // *outLength receives the answer's payload length and the first
  // min(length, 128) bytes of the response buffer are copied to out (bytes
  // beyond the answer are left from earlier answers). Throws
  // std::runtime_error("Timeout waiting for response").
  void sendCommandAndWaitForResponse(uint16_t code, void const* data, size_t length, void* out,
                                     size_t* outLength);

  // By command code: any code may be sent.
  int setOption(uint16_t const& code, void const* data, size_t length);
  int getOption(uint16_t const& code, void* data, size_t length, size_t* outLength);
  // By option, through the option map.
  int setOption(LidarOption const& option, void const* data, size_t size);
  int getOption(LidarOption const& option, void* data, size_t size, size_t* outLength);
  // Typed read: the raw wire bytes of sizeof(T), no byte-order conversion
  // (a bool is true when its byte is non-zero). Throws std::runtime_error.
  template <typename T>
  T getOption(LidarOption const& option);

  void registerFrameObserver(uint32_t id, FrameCallback const& callback);
  void unregisterFrameObserver(uint32_t id);
  std::shared_ptr<Frame> waitForFrame(std::chrono::milliseconds const& timeout);

  // Receive path, on the loop thread.
  void genericDataCallback(uint8_t const* data, size_t size);
  void onCommandResponseReceived(uint8_t const* data, size_t size);
  void onScanDataReceived(uint8_t const* data, size_t length);
  void onPointCloudDataReceived(uint8_t const* data, size_t length);

  // Scan assembly helpers.
  void mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities);
  static void extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                              std::vector<uint16_t>& intensities);
  void clearScanData();
  void configureScanBlockSizeBasedOnWorkMode();
  size_t maxScanBlockSize() const { return max_scan_block_size_.load(); }

  void publishScanFrame(int frameId, const std::chrono::nanoseconds& timestamp,
                        const LaserScanMeta& meta, const std::vector<uint16_t>& ranges,
                        const std::vector<uint16_t>& intensities);

  static constexpr size_t kScanDataBufferSize = 14405;
  static constexpr size_t kFrameQueueCapacity = 10;
  static constexpr std::chrono::seconds kResponseTimeout{3};

 private:
  using ObserverMap = std::map<uint32_t, FrameCallback>;

  void init();
  int initiateConnection();
  void loadDeviceInfo();
  void registerDataCallbacks();
  void heartbeatThread();
  void setBlockSizeFromWorkMode(uint32_t work_mode);
  void deliver(const std::shared_ptr<Frame>& frame);

  // Identity and configuration.
  std::string name_;
  LidarType type_ = LidarType::UNKNOWN;
  std::shared_ptr<DeviceConfig> config_;
  std::shared_ptr<NetworkConfig> network_config_;
  DeviceInfo info_;
  std::shared_ptr<LidarCapabilitiesInterface> capabilities_;

  // Lifecycle.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> reachable_{false};
  std::shared_ptr<std::thread> heartbeat_thread_;
  int32_t max_heartbeat_fail_allowed_ = 3;
  int32_t heartbeat_fail_count_ = 0;
  int64_t heartbeat_interval_ms_ = 1000;
  std::mutex heartbeat_mutex_;  // lets teardown cut the heartbeat's pause short
  std::condition_variable heartbeat_cv_;

  // Command exchange.
  std::mutex command_mutex_;
  std::mutex response_mutex_;
  std::condition_variable response_cv_;
  std::array<uint8_t, 128> response_buffer_{};
  size_t response_size_ = 0;
  std::atomic<bool> response_received_{false};

  // Scan assembly: touched only by the loop thread, except max_scan_block_size_.
  std::array<uint8_t, kScanDataBufferSize> scan_data_buffer_{};
  size_t scan_data_size_ = 0;
  std::atomic<size_t> max_scan_block_size_{0};
  double scan_start_angle_ = 360.0;
  double scan_end_angle_ = 0.0;
  std::vector<uint16_t> scan_ranges_;  // reused across revolutions
  std::vector<uint16_t> scan_intensities_;

  // Frame delivery. Callbacks are kept as immutable snapshots so that a
  // publication calls them without holding any lock; registering from inside
  // a callback therefore cannot deadlock.
  std::mutex callbacks_mutex_;
  std::shared_ptr<const FrameCallback> start_callback_;
  std::shared_ptr<const ObserverMap> observers_ = std::make_shared<const ObserverMap>();
  std::mutex frame_queue_mutex_;
  std::condition_variable frame_queue_cv_;
  std::deque<std::shared_ptr<Frame>> frame_queue_;

  // Declared last: created in init() after everything the receive path uses,
  // and torn down explicitly first in the destructor.
  std::unique_ptr<NetworkComm> network_comm_;
};

namespace device_detail {
// Reads sizeof(T) raw bytes as a T without forming an invalid bool.
template <typename T>
T fromWireBytes(const std::array<uint8_t, sizeof(T)>& bytes) {
  if constexpr (std::is_same_v<T, bool>) {
    return bytes[0] != 0;
  } else {
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
}
std::runtime_error getOptionFailure(LidarOption const& option, int result);
std::runtime_error notSupported(LidarOption const& option);
void logGettingOption(LidarOption const& option);
}  // namespace device_detail

template <typename T>
T DeviceImpl::getOption(LidarOption const& option) {
  device_detail::logGettingOption(option);
  if (!isOptionSupported(option)) {
    throw device_detail::notSupported(option);
  }
  std::array<uint8_t, sizeof(T)> bytes{};
  size_t out_length = 0;
  const int result = getOption(option, bytes.data(), bytes.size(), &out_length);
  if (result != 0) {
    throw device_detail::getOptionFailure(option, result);
  }
  return device_detail::fromWireBytes<T>(bytes);
}

extern template int DeviceImpl::getOption<int>(LidarOption const&);
extern template bool DeviceImpl::getOption<bool>(LidarOption const&);
extern template unsigned short DeviceImpl::getOption<unsigned short>(LidarOption const&);
extern template float DeviceImpl::getOption<float>(LidarOption const&);

}  // namespace tavi_lidar::detail
