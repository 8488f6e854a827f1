#pragma once

// The device manager's state: the registry of devices by name, the watcher
// that turns discovery sightings into arrivals and departures, and the
// process-wide logger shared by every manager.
//
// Threads. Host calls are not synchronised with one another (see the public
// header). Sightings arrive on the discovery service's loop thread and
// departures are found on the checker thread; the sighting tracker and the
// two device callbacks are guarded by mutex_, and host callbacks run outside
// it from copies taken under it.
//
// Release on an own thread (see DeviceManager): the manager is marked
// orphaned, which stops every host callback, and handed to the DeviceReaper,
// whose thread runs the destructor below.

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/log_message.h>
#include <tavi_lidar/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detail/device_manager/sighting_tracker.h"
#include "detail/discovery/mdns_discovery_service.h"

namespace tavi_lidar::detail {

class DeviceManagerImpl {
 public:
  using Clock = SightingTracker::Clock;

  using Departure = SightingTracker::Departure;

  // The checker's longest pause; shorter departure periods are looked at
  // three times per period.
  static constexpr std::chrono::milliseconds kCheckPeriod{1000};

  DeviceManagerImpl();
  explicit DeviceManagerImpl(const std::string& configFile);
  ~DeviceManagerImpl();
  DeviceManagerImpl(const DeviceManagerImpl&) = delete;
  DeviceManagerImpl& operator=(const DeviceManagerImpl&) = delete;

  void addDevice(std::shared_ptr<Device> device);
  void removeDevice(const std::string& name);
  std::shared_ptr<Device> getDevice(const std::string& name);
  std::vector<std::shared_ptr<Device>> getDevices();
  void start();
  void stop();
  void setOnDeviceChangedCallback(const DeviceChangedCallback& onConnected,
                                  const DeviceChangedCallback& onDisconnected);
  void setDeparturePeriod(std::chrono::milliseconds period);
  std::chrono::milliseconds getDeparturePeriod() const;
  void setLogCallback(const std::function<void(const LogMessage&)>& callback);
  void setOnConnectionStateCallback(const DeviceConnectionCallback& callback);

  // Replaces the discovery service by a new, started one.
  void discovery();
  // Body of the checker thread: reports departures once a period while
  // running_ is set.
  void checkDeviceConnection();

  // True on a thread whose callbacks the manager's teardown waits for: its
  // checker thread, its discovery loop thread, or a thread of a registered
  // device (see DeviceImpl::isOwnThread).
  bool isOwnThread() const;
  // Called when the last reference goes on one of those threads, before the
  // teardown is handed to another thread: from here on no device-change or
  // connection-state callback of the manager starts.
  void orphan();

  // The process-wide logger, shared by every manager; empty until the first
  // manager made it. Lives until the process exits.
  static std::shared_ptr<Logger> logger();

 private:
  void onSighting(const std::string& ip, unsigned short port);
  void stopChecker();
  // Installs (or, with `forward` false, clears) the device's forwarder.
  void forwardConnectionEvents(Device& device, bool forward);
  // Creates the process-wide logger from `config` unless one exists.
  static void ensureLogger(const std::shared_ptr<LoggerConfig>& config);

  // The connection-state callback, shared with the forwarders installed on
  // the devices: a forwarder that runs after the manager is gone finds it
  // closed.
  struct ConnectionStateSlot {
    std::mutex mutex;
    std::shared_ptr<const DeviceConnectionCallback> callback;  // guarded by mutex
    bool closed = false;                                       // guarded by mutex
  };

  // Declared first so that they outlive every member that uses them.
  mutable std::mutex mutex_;
  // Wakes the checker's pause when it is asked to end.
  std::condition_variable check_wakeup_;

  std::map<std::string, std::shared_ptr<Device>> devices_;
  DeviceChangedCallback on_connected_;     // guarded by mutex_
  DeviceChangedCallback on_disconnected_;  // guarded by mutex_
  std::shared_ptr<std::thread> check_thread_;
  std::atomic<bool> running_{false};
  std::unique_ptr<MDNSDiscoveryService> discovery_;
  // The addresses sighted (last_seen_) and present (discovered_devices_).
  SightingTracker sightings_;  // guarded by mutex_
  std::function<void(const LogMessage&)> log_callback_;
  // Called outside the slot's mutex from a copy.
  std::shared_ptr<ConnectionStateSlot> on_connection_state_ =
      std::make_shared<ConnectionStateSlot>();
  std::atomic<bool> orphaned_{false};  // released on an own thread, teardown pending
};

}  // namespace tavi_lidar::detail
