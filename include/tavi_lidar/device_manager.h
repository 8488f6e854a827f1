#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/export.h>
#include <tavi_lidar/log_message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavi_lidar {

namespace detail {
class DeviceManagerImpl;
}  // namespace detail

// Address of a lidar (dotted decimal) and the port it announces.
using DeviceChangedCallback =
    std::function<void(const std::string& ip, const unsigned short& port)>;

// A registered device's connection event (see ConnectionCallback), with the
// device's name.
using DeviceConnectionCallback =
    std::function<void(const std::string& name, const ConnectionEvent& event)>;

// Keeps several devices by name, builds them from one configuration file,
// starts and stops them together, and on request reports lidars that appear
// on and disappear from the local IPv4 networks (multicast DNS).
//
// The first manager of the process creates the process-wide Logger (console,
// files in "./logs" unless the file says otherwise); later managers share it
// and do not change its settings.
//
// Not synchronised: call one manager from one host thread at a time, and not
// from inside its device-change callbacks while another thread uses it.
//
// Released inside a callback. When the last reference goes on a thread whose
// callbacks the manager's teardown waits for (in a device-change callback, on
// the discovery or the checker thread; in a connection-state callback, or in
// any frame, observer or connection callback of a registered device, on that
// device's threads), the teardown cannot run there. The DeviceManager is then
// gone at once and none of its callbacks starts any more; the teardown (every
// device stopped, discovery and the checker stopped and joined, the devices
// released) completes on a library thread once the callback has returned, and
// at the latest when the process exits, which waits for it. The callback may
// go on running after the release, without its manager. Elsewhere, destroying
// the last reference tears the manager down before it returns.
class TAVI_LIDAR_EXPORT DeviceManager {
 public:
  // The id under which a manager observes the connection events of the
  // devices it holds (see Device::registerConnectionObserver).
  static constexpr uint32_t kConnectionObserverId = UINT32_MAX;

  DeviceManager();
  // Builds a device for every entry of the file's "device" table, in
  // ascending order of the entry keys:
  //
  //   [logging]               # optional: logger settings (first manager only)
  //   log_to_file = false
  //   [device.front]
  //   name = "front"
  //   model = "single_line"   # or "multi_line"
  //   [device.front.network]  # optional: defaults to 192.168.1.100:2401/udp
  //   ip = "10.0.0.5"
  //   port = 2401
  //
  // A file that cannot be read or parsed gives a manager without devices (one
  // error line). An entry without a text "name" or "model", an entry that is
  // not a table, and a device that cannot be built or reached throw; devices
  // built before are released.
  explicit DeviceManager(const std::string& configFile);
  // Stops every device, stops watching the network, then releases the devices
  // (on a library thread when released inside a callback, see above).
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Registers the device under its name; a name already taken keeps its
  // device and the call does nothing.
  void addDevice(std::shared_ptr<Device> device);
  // Drops the entry; the device is not stopped.
  void removeDevice(const std::string& name);
  // The registered device, or an empty pointer.
  std::shared_ptr<Device> getDevice(const std::string& name);
  // All registered devices in ascending (byte-wise) name order.
  std::vector<std::shared_ptr<Device>> getDevices();

  // Start or stop every registered device in name order; a failure is logged
  // and the others are still handled.
  void start();
  void stop();

  // Stores the callbacks and starts watching the network (when at least one
  // is set): a lidar is reported by `onConnected` on its first answer and by
  // `onDisconnected` once it has not answered for the departure period (3
  // seconds unless set, checked every second), then as arriving again on its
  // next answer. Arrivals are tracked
  // only while `onConnected` is set. `onConnected` runs on the discovery
  // thread, `onDisconnected` on the checker thread; either may release the
  // last reference to the manager (see above), and both should return
  // quickly. A later call replaces the callbacks and restarts discovery;
  // made inside `onConnected`, it replaces the callbacks for the next event
  // and discovery goes on without a restart. Discovery joins the
  // mDNS group 224.0.0.251 on every IPv4 interface and sends one query a
  // second to 224.0.0.251:5353.
  void setOnDeviceChangedCallback(const DeviceChangedCallback& onConnected,
                                  const DeviceChangedCallback& onDisconnected);

  // The departure period: how long a lidar may stay silent before
  // `onDisconnected` reports it (kMinDeparturePeriod to kMaxDeparturePeriod;
  // in the manager's file the top-level key "departure_period_ms"). Below
  // three seconds the checker looks three times per period instead of once a
  // second. Discovery asks once a second, so a period of one or two seconds
  // reports a lidar that misses a single answer as gone (and, on its next
  // answer, as arriving again). Applies from the checker's next look; may be
  // called at any time.
  static constexpr std::chrono::milliseconds kDefaultDeparturePeriod{3000};
  static constexpr std::chrono::milliseconds kMinDeparturePeriod{1000};
  static constexpr std::chrono::milliseconds kMaxDeparturePeriod{3'600'000};
  // Throws std::invalid_argument outside the range above.
  void setDeparturePeriod(std::chrono::milliseconds period);
  std::chrono::milliseconds getDeparturePeriod() const;

  // Forwards the connection events of every registered device (with
  // heartbeat) to `callback`, with the device's name; an empty one stops
  // forwarding. Runs on the device's heartbeat thread, under the same rules as
  // ConnectionCallback; it may release the last reference to the manager (see
  // above). Removing a device and destroying the manager end the forwarding
  // for that device first. The devices' own connection callbacks are not
  // affected.
  void setOnConnectionStateCallback(const DeviceConnectionCallback& callback);

  // Installs the host log callback of the process logger (see Logger).
  void setLogCallback(const std::function<void(const LogMessage&)>& callback);

 private:
  std::unique_ptr<detail::DeviceManagerImpl> impl_;
};

}  // namespace tavi_lidar
