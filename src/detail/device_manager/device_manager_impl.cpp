/*
 * Holds devices by name, starts and stops them together, and tells the host when lidars appear on
 * the network or fall silent. Sightings come in on the discovery service's loop thread, while a
 * checker thread looks for those that have aged out; both work on sightings_ and the host's
 * callbacks under mutex_. Callbacks are copied under a lock and called after its release, so that
 * one may call a setter taking the same lock. The device map is not covered by mutex_, so calls
 * that change it must not overlap with others that use it.
 */
#include "detail/device_manager/device_manager_impl.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "config/config_keys.h"
#include "config/json_config_reader.h"
#include "config/toml_config_file.h"
#include "detail/device_manager/manager_config_file.h"
#include "detail/log.h"
#include "detail/logger/plain_lines.h"
#include "detail/logger/process_logger.h"
#include "detail/network_comm/host_limits.h"

namespace tavi_lidar::detail {

namespace {

// Host callbacks run on the manager's threads; an exception must not end them.
template <typename Callback>
void callHost(const Callback& callback, const std::string& ip, unsigned short port) {
  // An exception leaving a thread's function would end the whole process through std::terminate.
  // The second handler takes thrown types that do not derive from std::exception and so have no
  // what().
  try {
    callback(ip, port);
  } catch (const std::exception& error) {
    TAVI_LOG_ERROR("device change callback for {}:{} failed: {}", ip, port, error.what());
  } catch (...) {
    TAVI_LOG_ERROR("device change callback for {}:{} failed", ip, port);
  }
}

}  // namespace

std::shared_ptr<Logger> DeviceManagerImpl::logger() {
  return processLogger();
}

void DeviceManagerImpl::ensureLogger(const std::shared_ptr<LoggerConfig>& config) {
  ensureProcessLogger(config);
}

// The construction lines keep the manager's former class name: hosts and log
// readers match on them as they are.
DeviceManagerImpl::DeviceManagerImpl() {
  // Only the logger is set up here; the checker and discovery threads wait for
  // setOnDeviceChangedCallback().
  ensureLogger(std::make_shared<LoggerConfig>());
  TAVI_LOG_INFO("DriverImpl initialized by default constructor");
}

DeviceManagerImpl::DeviceManagerImpl(const std::string& configFile) {
  auto logger_config = std::make_shared<LoggerConfig>();
  toml::table root;
  try {
    // A parse error ends the constructor early but normally: the host gets a manager with no
    // devices from the file. Exceptions of other types pass through to the caller.
    root = config_detail::parseTomlFile(configFile);
  } catch (const toml::parse_error& error) {
    TAVI_LOG_ERROR("Failed to parse config file: {}",
                   config_detail::describeTomlError(error, configFile));
    TAVI_LOG_INFO("DriverImpl initialized by config file: {}", configFile);
    return;
  }

  {
    std::vector<std::string> keys;
    for (const auto& [key, node] : root) {
      keys.emplace_back(key.str());
    }
    // The enclosing braces end this origin before the logging section opens its own.
    const config_detail::SettingsOriginScope origin("", configFile);
    std::vector<std::string_view> known = managerRootKeys();
    known.insert(known.end(), std::begin(config_detail::kManagerOwnRootKeys),
                 std::end(config_detail::kManagerOwnRootKeys));
    config_detail::warnUnknownKeys(keys, known);
  }
  // as_table() gives null for a missing key and for a value of another type alike; both leave the
  // default logger settings.
  if (const toml::table* logging = root["logging"].as_table()) {
    const config_detail::SettingsOriginScope origin("logging", configFile);
    logger_config->loadFromJsonString(tomlNodeToJson(*logging));
  } else {
    logger_config = std::make_shared<LoggerConfig>();
  }
  // A logger made by an earlier manager keeps its settings.
  ensureLogger(logger_config);
  // setDeparturePeriod() throws for a value outside its bounds and nothing here catches it, so
  // such a value would end the construction.
  if (const auto period = departurePeriodSetting(root, configFile)) {
    setDeparturePeriod(*period);
  }

  if (const toml::table* entries = root["device"].as_table()) {
    const nlohmann::json fleet = fleetNetworkSettings(root, configFile);
    std::vector<std::string> keys;
    for (const auto& [key, node] : *entries) {
      keys.emplace_back(key.str());
    }
    // Devices are created in the byte order of their keys, so "lidar10" comes before "lidar2".
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      try {
        // A JSON parse error costs only this entry, and the loop goes on with the next key. The
        // looked-up node cannot be null, since the keys were collected from this same table.
        addDevice(DeviceFactory::create(deviceConfigFromManagerEntry(
            *entries->get(key), "device." + config_detail::tomlKeyText(key), configFile, fleet)));
      } catch (const nlohmann::json::parse_error& error) {
        TAVI_LOG_ERROR("Failed to parse device config: {}", error.what());
      }
    }
  }
  root.clear();
  TAVI_LOG_INFO("DriverImpl initialized by config file: {}", configFile);
}

DeviceManagerImpl::~DeviceManagerImpl() {
  // Devices may outlive the manager: their forwarders go first. One already
  // under way on a device's heartbeat thread finds the slot closed.
  {
    // A forwarder that copied the callback before this point still completes its call; later ones
    // return without calling the host.
    std::lock_guard<std::mutex> lock(on_connection_state_->mutex);
    on_connection_state_->closed = true;
  }
  for (const auto& [name, device] : devices_) {
    forwardConnectionEvents(*device, false);
  }
  stop();
  // The discovery callback and the checker both use this object, so both have to end before its
  // members are destroyed.
  if (discovery_) {
    discovery_->stop();
  }
  stopChecker();
}

void DeviceManagerImpl::addDevice(std::shared_ptr<Device> device) {
  if (!device) {
    TAVI_LOG_ERROR("add device: no device given");
    return;
  }
  std::string name = device->getName();
  // The first device of a name wins: a second one is dropped without a log line and gets no
  // observer.
  if (devices_.count(name) != 0) {
    return;
  }
  TAVI_LOG_INFO("add device {}", name);
  // Has to precede the emplace, which moves the device pointer away.
  forwardConnectionEvents(*device, true);
  devices_.emplace(std::move(name), std::move(device));
}

void DeviceManagerImpl::removeDevice(const std::string& name) {
  const auto it = devices_.find(name);
  if (it == devices_.end()) {
    TAVI_LOG_ERROR("device {} not found", name);
    return;
  }
  // Erasing the entry need not destroy the device, because getDevice() hands out shared ownership.
  // The observer therefore has to be taken off explicitly; the device is not stopped here.
  forwardConnectionEvents(*it->second, false);
  devices_.erase(it);
}

void DeviceManagerImpl::forwardConnectionEvents(Device& device, bool forward) {
  if (!forward) {
    device.unregisterConnectionObserver(DeviceManager::kConnectionObserverId);
    return;
  }
  // The observer captures the slot and the device's name, not the manager, so a device that
  // outlives the manager does not reach into a destroyed object. Registering and unregistering use
  // the same id.
  device.registerConnectionObserver(
      DeviceManager::kConnectionObserverId,
      [slot = on_connection_state_, name = device.getName()](const ConnectionEvent& event) {
        // The shared pointer keeps the host's function alive if it is replaced during the call.
        // Calling it outside the lock lets the callback set a new one without deadlocking.
        std::shared_ptr<const DeviceConnectionCallback> callback;
        {
          std::lock_guard<std::mutex> lock(slot->mutex);
          if (slot->closed) {
            return;
          }
          callback = slot->callback;
        }
        if (callback && *callback) {
          (*callback)(name, event);
        }
      });
}

void DeviceManagerImpl::setOnConnectionStateCallback(const DeviceConnectionCallback& callback) {
  // An empty function is stored as null. Devices need no new registration, since the forwarders
  // read the slot at each event.
  auto next = callback ? std::make_shared<const DeviceConnectionCallback>(callback) : nullptr;
  std::lock_guard<std::mutex> lock(on_connection_state_->mutex);
  on_connection_state_->callback = std::move(next);
}

std::shared_ptr<Device> DeviceManagerImpl::getDevice(const std::string& name) {
  const auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Device>> DeviceManagerImpl::getDevices() {
  std::vector<std::shared_ptr<Device>> devices;
  devices.reserve(devices_.size());
  for (const auto& [name, device] : devices_) {
    devices.push_back(device);
  }
  return devices;
}

void DeviceManagerImpl::start() {
  TAVI_LOG_INFO("start all devices");
  if (devices_.size() >= kFleetDevices) {
    checkHostLimits(devices_.size());
  }
  // A device that fails is logged and the others are still started; the caller learns of a failure
  // only from the log.
  for (const auto& [name, device] : devices_) {
    if (device->start() != 0) {
      TAVI_LOG_ERROR("failed to start device {}", name);
    }
  }
}

void DeviceManagerImpl::stop() {
  TAVI_LOG_INFO("stop all devices");
  for (const auto& [name, device] : devices_) {
    if (device->stop() != 0) {
      TAVI_LOG_ERROR("failed to stop device {}", name);
    }
  }
  TAVI_LOG_INFO("stop all devices done");
}

void DeviceManagerImpl::setOnDeviceChangedCallback(const DeviceChangedCallback& onConnected,
                                                   const DeviceChangedCallback& onDisconnected) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_connected_ = onConnected;
    on_disconnected_ = onDisconnected;
  }
  // Two empty callbacks silence the reports but end nothing: a checker and a discovery service
  // already running go on, and sightings are still recorded.
  if (!onConnected && !onDisconnected) {
    return;
  }
  // A checker that already runs goes on with the new callbacks.
  if (!check_thread_) {
    // Set before the thread exists, because its loop tests the flag first and would otherwise end
    // at once.
    running_ = true;
    check_thread_ = std::make_shared<std::thread>([this] { checkDeviceConnection(); });
  }
  if (discovery_ && discovery_->isLoopThread()) {
    // Inside an arrival callback: the service cannot be replaced on its own
    // thread; it goes on and reports to the new callbacks.
    return;
  }
  discovery();
}

void DeviceManagerImpl::setDeparturePeriod(std::chrono::milliseconds period) {
  // Both bounds are themselves allowed.
  if (period < DeviceManager::kMinDeparturePeriod || period > DeviceManager::kMaxDeparturePeriod) {
    throw std::invalid_argument(
        "departure period must be " + std::to_string(DeviceManager::kMinDeparturePeriod.count()) +
        " to " + std::to_string(DeviceManager::kMaxDeparturePeriod.count()) + " ms");
  }
  // The checker is not woken: if it is asleep it finishes its present wait and applies the new
  // period on the next pass.
  std::lock_guard<std::mutex> lock(mutex_);
  sightings_.setDepartureAge(period);
}

std::chrono::milliseconds DeviceManagerImpl::getDeparturePeriod() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sightings_.departureAge());
}

void DeviceManagerImpl::setLogCallback(const std::function<void(const LogMessage&)>& callback) {
  log_callback_ = callback;
  if (const auto process_logger = logger()) {
    process_logger->setLogCallback(callback);
  }
}

void DeviceManagerImpl::discovery() {
  // The previous service is stopped (its threads joined) here; mutex_ is not
  // held, so a sighting in flight on its loop thread can finish.
  discovery_ = std::make_unique<MDNSDiscoveryService>();
  discovery_->start(
      [this](const std::string& ip, const unsigned short& port) { onSighting(ip, port); });
}

void DeviceManagerImpl::onSighting(const std::string& ip, unsigned short port) {
  DeviceChangedCallback arrived;
  SightingTracker::Sighting sighting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recording the sighting and copying the callback under one lock ties an arrival to the
    // callback set at that moment. The tracker is also told whether anyone listens for arrivals.
    sighting = sightings_.recordSighting(ip, port, Clock::now(), static_cast<bool>(on_connected_));
    if (sighting.arrived) {
      arrived = on_connected_;
    }
  }
  if (sighting.bound_first_reached) {
    TAVI_LOG_WARN(
        "discovery tracks at most {} addresses: the least recently seen is forgotten for each new "
        "one",
        SightingTracker::kMaxSources);
  }
  if (arrived && !orphaned_) {
    callHost(arrived, ip, port);
  }
}

void DeviceManagerImpl::checkDeviceConnection() {
  while (running_) {
    std::vector<Departure> departures;
    DeviceChangedCallback departed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      departures = sightings_.findDepartures(Clock::now());
      if (!departures.empty()) {
        departed = on_disconnected_;
      }
    }
    for (const Departure& gone : departures) {
      TAVI_LOG_INFO("Device {}:{} disconnected", gone.ip, gone.port);
      if (departed && !orphaned_) {
        callHost(departed, gone.ip, gone.port);
      }
      TAVI_PLAIN_LINE(spdlog::level::info, OUT, "erase device " + gone.ip);
      TAVI_LOG_INFO("erase device {} from discovered_devices_", gone.ip);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Forgotten only now, after the departure was reported: a sighting in
    // the meantime cannot be reported as an arrival before it. The next
    // sighting reports the lidar again.
    sightings_.forget(departures);
    // The wait is at most a third of the departure age: with 900 ms the checker sleeps 300 ms, or
    // kCheckPeriod if that is shorter. A departure is thus noticed about a third of the age late
    // at most, apart from the time callbacks take.
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(sightings_.departureAge());
    check_wakeup_.wait_for(lock, std::min(kCheckPeriod, age / 3), [this] { return !running_; });
  }
}

// Tells whether the caller is on the checker, the discovery loop or a thread of one of the
// devices. Tearing the manager down there would make a thread wait for its own end.
bool DeviceManagerImpl::isOwnThread() const {
  if (check_thread_ && check_thread_->get_id() == std::this_thread::get_id()) {
    return true;
  }
  if (discovery_ && discovery_->isLoopThread()) {
    return true;
  }
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const auto& entry) { return entry.second->isOwnThread(); });
}

void DeviceManagerImpl::orphan() {
  // Only the reports to the host end here: arrivals and departures test this flag, connection
  // events find the slot closed. The threads run on until the destructor stops them.
  orphaned_ = true;
  {
    std::lock_guard<std::mutex> lock(on_connection_state_->mutex);
    on_connection_state_->closed = true;
  }
  TAVI_LOG_INFO(
      "Device manager released inside its own callback: its teardown continues on a library "
      "thread");
}

void DeviceManagerImpl::stopChecker() {
  {
    // Changed under mutex_ so that it cannot fall between the checker's test of the flag and its
    // sleep; the notification would then be lost and the join would last until the wait runs out.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  check_wakeup_.notify_all();
  // mutex_ is already released, since the checker needs it to finish its pass. A thread cannot
  // join itself, so this must not run on the checker.
  if (check_thread_ && check_thread_->joinable()) {
    check_thread_->join();
  }
}

}  // namespace tavi_lidar::detail
