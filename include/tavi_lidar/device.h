#pragma once

#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavi_lidar {

namespace detail {
class DeviceImpl;
}  // namespace detail

// Receives published frames. Runs on the device's transport thread, one call
// at a time; a slow callback delays that device's later packets. The frame is
// shared and immutable, and may be kept as long as needed. A callback must not
// perform a command exchange on its own device (the answer would arrive on the
// thread it blocks, so the exchange times out). It may release the last
// reference to its device: see Device.
//
// Removal. Once unregisterFrameObserver(id), a start(streams, callback) that
// replaces the start callback, or a successful stop() returns on a thread
// other than the transport thread, the removed callback is not running and
// will not run again (after stop(), none runs until the next start), and the
// device's copies of a removed callback have been destroyed: what it uses may
// be freed at once. These calls wait for a callback that is running, so the
// calling thread must not hold anything that callback waits for. Called from
// inside a callback (on the transport thread) they do not wait: the change
// takes effect from the next frame.
using FrameCallback = std::function<void(std::shared_ptr<Frame>)>;

// Receives the heartbeat's verdict changes: UNREACHABLE once the allowed
// heartbeat failures are used up, REACHABLE when the lidar answers again
// (after the recovery, when recovery is on). Called once per transition, on
// the device's heartbeat thread, outside every lock of the library. It may
// use its device (also for command exchanges) and may release the last
// reference to it (see Device), and should return quickly: the heartbeat
// waits for it, and so does the device's destruction.
using ConnectionCallback = std::function<void(const ConnectionEvent&)>;

// The handle a host holds for one lidar, shared through std::shared_ptr.
// Destroying the last reference stops the stream, joins the heartbeat and
// tears down the transport, on the releasing thread, before it returns.
//
// Released inside its own callback. When the last reference goes on one of
// the device's own threads (in a frame callback or observer, on the transport
// thread, shared or not, or in a connection callback, on the heartbeat
// thread), the teardown cannot run there: it waits for that very thread. The
// Device is then gone at once and no callback of it starts any more; the
// teardown (stream off, threads joined, sockets closed, the callbacks and what
// they hold destroyed) completes on a library thread shortly after the
// callback returns, and at the latest when the process exits, which waits for
// it. The callback may go on running after the release, without its device.
//
// Results: device operations return 0 (Status::OK) or 1 (Status::ERROR) with
// one error log line; the typed getters throw std::runtime_error on failure.
// Command exchanges are serialised per device; each waits at most 3 seconds.
class TAVI_LIDAR_EXPORT Device {
 public:
  // Made by DeviceFactory::create; not for hosts.
  explicit Device(std::unique_ptr<detail::DeviceImpl> impl);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The identity as read from the lidar (kept by the device; no traffic).
  DeviceInfo getInfo() const;
  // The model family of the configuration.
  LidarType getType() const;
  // The device name of the configuration.
  std::string getName() const;
  // The heartbeat's verdict; false for devices without heartbeat.
  bool isNetworkReachable() const;

  // Switches streaming on (off, then on).
  int start();
  // Installs `callback` as the start callback (an empty one clears it; the
  // callback it replaces is done when this returns, see FrameCallback), sets
  // the scan speed from the first enabled and accepted stream frequency, then
  // starts. `streams` must not be null.
  int start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback);
  // Switches streaming off; 0 when not streaming. Once it has switched the
  // stream off, no frame callback runs until the next start.
  int stop();

  // Observers receive every frame after the start callback, in ascending id
  // order. Registering an existing id replaces its callback. Safe to call from
  // any thread, including from inside a frame callback; a removed or replaced
  // callback is done when the call returns (see FrameCallback).
  void registerFrameObserver(uint32_t id, FrameCallback const& callback);
  void unregisterFrameObserver(uint32_t id);
  // The oldest queued frame (at most 10 are kept, the oldest dropped first),
  // waiting up to `timeout`; a NullFrame when none arrives in time. Do not
  // call it from a frame callback of the same device.
  std::shared_ptr<Frame> waitForFrame(std::chrono::milliseconds const& timeout) const;

  // The device's counters since it was built or last reset (see
  // DeviceStatistics). Cheap, lock-free towards the receive path, any thread
  // (also inside a frame or connection callback).
  DeviceStatistics getStatistics() const;
  // Counts start again from zero (the kernel's figures included).
  void resetStatistics();

  // Installs the connection callback (an empty one clears it). Once it
  // returns off the heartbeat thread, the callback it replaced is not running
  // and will not run again. Events come only from a device with heartbeat.
  void setConnectionCallback(ConnectionCallback const& callback);
  // Connection observers by id, called after the connection callback in
  // ascending id order, with the same removal rule. A DeviceManager observes
  // the devices it holds under DeviceManager::kConnectionObserverId.
  void registerConnectionObserver(uint32_t id, ConnectionCallback const& callback);
  void unregisterConnectionObserver(uint32_t id);

  // True on one of the device's own threads (its transport thread, shared or
  // not, or its heartbeat thread): inside its frame or connection callbacks.
  bool isOwnThread() const;

  // Raw option access: bytes travel unchanged (already in wire order).
  //
  // getOption's buffer serves both ways. The request carries the first
  // `size` bytes of `data` as its payload. When the answer arrives and
  // `outLength` is not null, *outLength is set to the answer's payload length
  // and min(size, 128) bytes are copied back into `data` from the exchange's
  // 128-byte answer buffer: the answer's payload first, then what that buffer
  // still holds past it (bytes of earlier, longer answers, zero until there
  // were any). Bytes of `data` past the first 128 are left as they were, and
  // so is all of `data` when the exchange fails (a non-zero result).
  int setOption(LidarOption const& option, void const* data, size_t size);
  int getOption(LidarOption const& option, void* data, size_t size, size_t* outLength);
  // By command code, without consulting the option map or the capabilities.
  int setOption(uint16_t const& code, void const* data, size_t size);
  int getOption(uint16_t const& code, void* data, size_t size, size_t* outLength);

  // Whether the model lists the option (any access); no traffic.
  bool isOptionSupported(LidarOption const& option) const;
  // Whether the model grants the access (isPermissionGranted); no traffic.
  bool isOptionSupported(LidarOption const& option, LidarOptionPermission const& permission) const;
  // Whether the model has the stream; no traffic.
  bool isStreamSupported(LidarStreamType const& stream) const;

  // Typed setters: integers big-endian, bools one byte, floats in host order.
  // An option the model does not list returns 1 without any exchange.
  int setUIntOption(LidarOption const& option, uint32_t value);
  int setUint16Option(LidarOption const& option, uint16_t value);
  int setBoolOption(LidarOption const& option, bool value);
  int setFloatOption(LidarOption const& option, float value);

  // Typed getters; throw std::runtime_error when the option is not supported
  // or the exchange fails.
  int getIntOption(LidarOption const& option);
  uint16_t getUint16Option(LidarOption const& option);
  bool getBoolOption(LidarOption const& option);
  float getFloatOption(LidarOption const& option);

 private:
  std::unique_ptr<detail::DeviceImpl> impl_;
};

// Creates devices from a configuration (create).
class TAVI_LIDAR_EXPORT DeviceFactory {
 public:
  // Builds and initialises a device; blocks for the connection and identity
  // reads (up to 3 seconds each when the lidar is silent). Throws
  // std::invalid_argument for a configuration without network settings,
  // std::runtime_error ("Unsupported lidar model") for an unknown model type.
  static std::shared_ptr<Device> create(std::shared_ptr<DeviceConfig> config);
  // The same from a TOML configuration file. Its [logging] section builds the
  // process's logger (kept until exit, shared with device managers) when no
  // Logger exists yet, and then throws what the Logger throws; when one
  // exists, the section is ignored with one warning line.
  static std::shared_ptr<Device> create(std::string const& configPath);
};

}  // namespace tavi_lidar
