#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_statistics.h>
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "detail/callback_registry.h"
#include "detail/device/command_exchange.h"
#include "detail/device/counter_block.h"
#include "detail/device/heartbeat.h"
#include "detail/device/option_access.h"
#include "detail/device/receive_path.h"
#include "detail/device/receive_statistics.h"
#include "detail/device/recovery.h"
#include "detail/device/scan_assembler.h"
#include "detail/device/stream_watch.h"
#include "detail/device/tcp_reconnection.h"
#include "detail/frame/frame_dispatcher.h"
#include "detail/frame/laser_scan_meta.h"

namespace tavi_lidar::detail {

class NetworkComm;

// The implementation behind Device. It wires together parts with one job
// each: the command exchange (CommandExchange), scan assembly
// (ScanAssembler), frame delivery (FrameDispatcher) and the heartbeat
// (Heartbeat), over the transport (NetworkComm); the receive path
// (ReceivePath) takes what the sockets receive to the exchange or the
// assembler (wired by channel_wiring.h). Option access (OptionAccess), the
// recovery (Recovery), the stream watch (StreamWatch) and TCP reconnection
// (TcpReconnection) run the device's operations through narrow steps; the
// members below that carry their names only forward to them.
//
// Threads: host threads call the public operations; the transport's loop
// thread runs the receive path (dispatch, scan assembly, publication, frame
// callbacks); the heartbeat thread, when enabled, performs one exchange per
// interval. The loop thread never waits for a command exchange.
//
// Health. The receive path counts into its own group (loop thread only,
// before any frame callback runs), the command exchange into its own group;
// getStatistics() reads both without locks the receive path takes. The
// heartbeat's transitions reach the connection callbacks on the heartbeat
// thread, outside every lock; with recovery on, the same thread reconnects
// and re-enables a stream that went silent while the lidar answers.
//
// Release on an own thread (see Device): the Device marks the implementation
// orphaned, which stops every delivery, and hands it to the DeviceReaper,
// whose thread runs the destructor below.
class DeviceImpl {
 public:
  using ConnectionCallbacks = CallbackRegistry<const ConnectionEvent&>;
  using ConnectionCallback = ConnectionCallbacks::Callback;

  // Runs init(); any exception propagates after the members built so far are
  // destroyed.
  explicit DeviceImpl(std::shared_ptr<DeviceConfig> const& config);
  ~DeviceImpl();
  DeviceImpl(const DeviceImpl&) = delete;
  DeviceImpl& operator=(const DeviceImpl&) = delete;

  LidarType getType() const { return type_; }
  std::string getName() const { return name_; }
  bool isNetworkReachable() const { return heartbeat_.reachable(); }
  DeviceInfo getInfo() const;
  bool isOptionSupported(LidarOption const& option) const;
  bool isOptionSupported(LidarOption const& option, LidarOptionPermission const& permission) const;
  bool isStreamSupported(LidarStreamType const& stream) const;

  int start();
  // Replaces the start callback (waiting for a running publication when
  // called off the transport thread), sets the scan speed, then starts.
  int start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback);
  // Once it returns successfully off the transport thread, no frame callback
  // of this device is running and none runs until the next start.
  int stop();

  // One request, one wait of 3 seconds (see CommandExchange::exchange).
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

  DeviceStatistics getStatistics() const;
  void resetStatistics();
  // The host's callback (an empty one clears it) and observers by id, called
  // after it (a device manager is one). Once a change returns off the
  // heartbeat thread, the callback it removed is not running and will not
  // run again (see CallbackRegistry).
  void setConnectionCallback(ConnectionCallback const& callback);
  void registerConnectionObserver(uint32_t id, ConnectionCallback const& callback);
  void unregisterConnectionObserver(uint32_t id);

  // True on a thread of this device (its transport loop thread, shared or
  // not, or its heartbeat thread), where its teardown cannot run.
  bool isOwnThread() const;
  // Called when the last reference goes on one of the device's own threads,
  // before the teardown is handed to another thread: from here on no frame
  // callback, observer or connection callback starts.
  void orphan();

  // The decoding of scan assembly applied to one payload.
  static void extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                              std::vector<uint16_t>& intensities);
  // The frame of a completed revolution; it adopts the revolution's points.
  static std::shared_ptr<Frame> buildScanFrame(ScanAssembler::Revolution& revolution);

 private:
  void init();
  int initiateConnection();
  void loadDeviceInfo();
  void registerDataCallbacks();
  void configureScanBlockSizeBasedOnWorkMode();

  // Receive path, on the loop thread (see ReceivePath).
  void genericDataCallback(uint8_t const* data, size_t size);
  void onCommandResponseReceived(uint8_t const* data, size_t size);
  void onScanDataReceived(uint8_t const* data, size_t length);
  void onPointCloudDataReceived(uint8_t const* data, size_t length);
  void mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities);
  void clearScanData();
  void publishScanFrame(int frameId, const std::chrono::nanoseconds& timestamp,
                        const LaserScanMeta& meta, const std::vector<uint16_t>& ranges,
                        const std::vector<uint16_t>& intensities);
  // The same for a completed revolution, whose points buffer the frame adopts.
  void publishScanFrame(ScanAssembler::Revolution& revolution);
  void sendRequest(const std::vector<uint8_t>& request);
  // SCAN_SPEED written as its big-endian value; the setOption result.
  int writeScanSpeed(uint32_t rpm);

  // Health.
  DeviceStatistics rawStatistics() const;
  void onReachabilityChanged(bool reachable, const std::string& reason);
  void deliverConnectionEvent(const ConnectionEvent& event);
  // Repeats the handshake and identity reads and restores the stream. One
  // recovery at a time (see Recovery).
  bool recover();
  Recovery::Steps recoverySteps();

  // Stream silence (recovery on, single-line; see StreamWatch).
  void configureStreamWatch();
  std::chrono::milliseconds streamSilence() const;
  uint64_t scanPacketsReceived() const;

  // TCP reconnection (see TcpReconnection).
  void watchTcpReconnections();
  void stopTcpReconnectionRecovery();
  TcpReconnection::Steps tcpReconnectionSteps();
  // After a successful write by option: the scan speed and the work mode's
  // block count follow what was written.
  void onOptionWritten(LidarOption option, void const* data, size_t size);

  // Identity and configuration.
  std::string name_;
  LidarType type_ = LidarType::UNKNOWN;
  std::shared_ptr<DeviceConfig> config_;
  std::shared_ptr<NetworkConfig> network_config_;
  mutable std::mutex info_mutex_;  // info_ is reloaded by a recovery
  DeviceInfo info_;
  std::shared_ptr<LidarCapabilitiesInterface> capabilities_;

  // Lifecycle.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> orphaned_{false};  // released on its own thread, teardown pending

  // The parts.
  CommandExchange command_exchange_{
      [this](const std::vector<uint8_t>& request) { sendRequest(request); }};
  Heartbeat heartbeat_;
  ScanAssembler scan_assembler_;
  FrameDispatcher frame_dispatcher_;
  // Declared after the parts it hands packets to.
  ReceivePath receive_path_{command_exchange_};
  OptionAccess option_access_{command_exchange_,
                              [this](LidarOption option, void const* data, size_t size) {
                                onOptionWritten(option, data, size);
                              }};

  // Statistics (channels, table rows, baseline).
  ReceiveStatistics statistics_;

  // Connection events, published on the heartbeat thread.
  ConnectionCallbacks connection_callbacks_;

  // Recovery (heartbeat thread, except where atomic).
  bool recover_connection_ = false;
  std::atomic<bool> resume_streaming_{false};
  // Set by a stop() that failed with recovery on, cleared by a start() or stop()
  // that succeeds: the host wants the stream off, so no recovery or restart
  // may switch it back on.
  std::atomic<bool> stop_pending_{false};
  std::atomic<uint32_t> scan_speed_rpm_{0};  // last speed set or read, 0 unknown
  std::unique_ptr<Recovery> recovery_;       // made in init()

  // TCP: recover_connection acts on each re-established connection, with or
  // without the heartbeat.
  bool recover_on_reconnect_ = false;
  TcpReconnection tcp_reconnection_{command_exchange_, tcpReconnectionSteps()};

  // Stream watch (heartbeat thread; made in init() when used). A restart and
  // a host's stop() take stream_switch_mutex_, so that a restart never turns
  // the stream back on behind a stop.
  std::unique_ptr<StreamWatch> stream_watch_;
  std::mutex stream_switch_mutex_;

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
