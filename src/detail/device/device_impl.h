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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "detail/callback_registry.h"
#include "detail/device/command_exchange.h"
#include "detail/device/frame_stamper.h"
#include "detail/device/handshake.h"
#include "detail/device/heartbeat.h"
#include "detail/device/option_access.h"
#include "detail/device/receive_path.h"
#include "detail/device/receive_statistics.h"
#include "detail/device/recovery.h"
#include "detail/device/scan_assembler.h"
#include "detail/device/scan_settings.h"
#include "detail/device/stream_switch.h"
#include "detail/frame/frame_dispatcher.h"

namespace tavi_lidar::detail {

class NetworkComm;

// The implementation behind Device: it wires its parts together and forwards
// each public call to the part that does the job (see docs/device_engine.md).
//
// - CommandExchange: one request, one answer slot, the fixed wait.
// - OptionAccess: options by LidarOption over the exchange.
// - Handshake: the configured identity, the connection handshake and the
//   identity reads.
// - ScanSettings: scan speed and work mode (the assembler's block count).
// - StreamSwitch: streaming on and off, and what the host wants of it.
// - ReceivePath, ScanAssembler, FrameDispatcher: received bytes to answers
//   and to published frames, on the transport's loop thread.
// - Heartbeat: the reachable state, on a thread of its own.
// - Recovery: bringing a lost lidar back (heartbeat, TCP reconnection,
//   stream silence), with recover_connection.
// - ReceiveStatistics: the counters of every part as one snapshot.
// - NetworkComm: the transport, declared last and torn down first.
//
// Threads: host threads call the public operations; the transport's loop
// thread runs the receive path (dispatch, scan assembly, publication, frame
// callbacks); the heartbeat thread, when enabled, probes, reports
// transitions to the connection callbacks outside every lock and runs the
// recovery. The loop thread never waits for a command exchange.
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

  LidarType getType() const { return handshake_.type(); }
  std::string getName() const { return handshake_.name(); }
  bool isNetworkReachable() const { return heartbeat_.reachable(); }
  DeviceInfo getInfo() const { return handshake_.info(); }
  bool isOptionSupported(LidarOption const& option) const {
    return capabilities_->isOptionSupported(option);
  }
  bool isOptionSupported(LidarOption const& option, LidarOptionPermission const& permission) const {
    return capabilities_->isOptionSupported(option, permission);
  }
  bool isStreamSupported(LidarStreamType const& stream) const {
    return capabilities_->isStreamSupported(stream);
  }

  int start() { return stream_switch_.start(); }
  // Replaces the start callback (waiting for a running publication when
  // called off the transport thread), sets the scan speed, then starts.
  int start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback);
  // Once it returns successfully off the transport thread, no frame callback
  // of this device is running and none runs until the next start.
  int stop() { return stream_switch_.stop(); }

  // One request, one wait of 3 seconds (see CommandExchange::exchange).
  void sendCommandAndWaitForResponse(uint16_t code, void const* data, size_t length, void* out,
                                     size_t* outLength) {
    command_exchange_.exchange(code, data, length, out, outLength);
  }

  // By command code: any code may be sent.
  int setOption(uint16_t const& code, void const* data, size_t length) {
    return command_exchange_.setOption(code, data, length);
  }
  int getOption(uint16_t const& code, void* data, size_t length, size_t* outLength) {
    return command_exchange_.getOption(code, data, length, outLength);
  }
  // By option, through the option map.
  int setOption(LidarOption const& option, void const* data, size_t size) {
    return option_access_.set(option, data, size);
  }
  int getOption(LidarOption const& option, void* data, size_t size, size_t* outLength) {
    return option_access_.get(option, data, size, outLength);
  }
  // Typed read: the raw wire bytes of sizeof(T), no byte-order conversion
  // (a bool is true when its byte is non-zero). Throws std::runtime_error.
  template <typename T>
  T getOption(LidarOption const& option);

  void registerFrameObserver(uint32_t id, FrameCallback const& callback) {
    frame_dispatcher_.registerObserver(id, callback);
  }
  void unregisterFrameObserver(uint32_t id) { frame_dispatcher_.unregisterObserver(id); }
  std::shared_ptr<Frame> waitForFrame(std::chrono::milliseconds const& timeout) {
    return frame_dispatcher_.waitForFrame(timeout);
  }

  DeviceStatistics getStatistics() const { return statistics_.sinceBaseline(rawStatistics()); }
  void resetStatistics() { statistics_.setBaseline(rawStatistics()); }
  // The host's callback (an empty one clears it) and observers by id, called
  // after it (a device manager is one). Once a change returns off the
  // heartbeat thread, the callback it removed is not running and will not
  // run again (see CallbackRegistry).
  void setConnectionCallback(ConnectionCallback const& callback) {
    connection_callbacks_.setMain(callback);
  }
  void registerConnectionObserver(uint32_t id, ConnectionCallback const& callback) {
    connection_callbacks_.registerObserver(id, callback);
  }
  void unregisterConnectionObserver(uint32_t id) { connection_callbacks_.unregisterObserver(id); }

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
  static std::shared_ptr<Frame> buildScanFrame(ScanAssembler::Revolution& revolution,
                                               const FrameTimes& times = {});

 private:
  void init(const DeviceConfig& config);
  // Hands what the sockets receive to the receive path, and requests to the
  // command channel.
  void registerDataCallbacks(const NetworkConfig& network);
  void startHeartbeat(const DeviceParams& params, bool connected);
  DeviceStatistics rawStatistics() const;
  void onReachabilityChanged(bool reachable, const std::string& reason);
  void deliverConnectionEvent(const ConnectionEvent& event);

  std::shared_ptr<LidarCapabilitiesInterface> capabilities_;
  std::atomic<bool> orphaned_{false};  // released on its own thread, teardown pending

  // The parts, each declared after those it uses.
  CommandExchange command_exchange_;
  ScanAssembler scan_assembler_;
  FrameStamper frame_stamper_;
  FrameDispatcher frame_dispatcher_;
  ReceivePath receive_path_{command_exchange_};
  OptionAccess option_access_{command_exchange_,
                              [this](LidarOption option, void const* data, size_t size) {
                                scan_settings_.onWritten(option, data, size);
                              }};
  Handshake handshake_{option_access_};
  ScanSettings scan_settings_{option_access_, scan_assembler_};
  StreamSwitch stream_switch_{option_access_, command_exchange_, scan_assembler_, receive_path_,
                              frame_dispatcher_};
  ReceiveStatistics statistics_;
  Heartbeat heartbeat_;
  ConnectionCallbacks connection_callbacks_;  // published on the heartbeat thread
  Recovery recovery_{
      {command_exchange_, handshake_, scan_settings_, stream_switch_, receive_path_, heartbeat_}};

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
