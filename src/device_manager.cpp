/*
 * Passes the public manager calls on to a DeviceManagerImpl held in impl_, which either
 * constructor makes and the manager alone owns. Results, callbacks and settings go through
 * unchanged, so the rules for them live in the implementation. The one decision made here is in
 * the destructor, which either lets impl_ be destroyed in place or, on one of the implementation's
 * own threads, hands it over to be destroyed elsewhere.
 */
#include <tavi_lidar/device_manager.h>

#include "detail/device/device_reaper.h"
#include "detail/device_manager/device_manager_impl.h"

namespace tavi_lidar {

DeviceManager::DeviceManager() : impl_(std::make_unique<detail::DeviceManagerImpl>()) {}

DeviceManager::DeviceManager(const std::string& configFile)
    : impl_(std::make_unique<detail::DeviceManagerImpl>(configFile)) {}

DeviceManager::~DeviceManager() {
  if (impl_ && impl_->isOwnThread()) {
    // Released inside a callback that the teardown waits for: a library
    // thread carries it out once the callback has returned.
    impl_->orphan();
    // impl_ is null after the move, so the member destruction that follows has nothing left to
    // wait for. orphan() has to come before it, while the pointer is still held here.
    detail::DeviceReaper::instance().adopt(std::move(impl_));
  }
}

void DeviceManager::addDevice(std::shared_ptr<Device> device) {
  impl_->addDevice(std::move(device));
}

void DeviceManager::removeDevice(const std::string& name) {
  impl_->removeDevice(name);
}

std::shared_ptr<Device> DeviceManager::getDevice(const std::string& name) {
  return impl_->getDevice(name);
}

std::vector<std::shared_ptr<Device>> DeviceManager::getDevices() {
  return impl_->getDevices();
}

void DeviceManager::start() {
  impl_->start();
}

void DeviceManager::stop() {
  impl_->stop();
}

void DeviceManager::setOnDeviceChangedCallback(const DeviceChangedCallback& onConnected,
                                               const DeviceChangedCallback& onDisconnected) {
  impl_->setOnDeviceChangedCallback(onConnected, onDisconnected);
}

void DeviceManager::setDeparturePeriod(std::chrono::milliseconds period) {
  impl_->setDeparturePeriod(period);
}

std::chrono::milliseconds DeviceManager::getDeparturePeriod() const {
  return impl_->getDeparturePeriod();
}

void DeviceManager::setOnConnectionStateCallback(const DeviceConnectionCallback& callback) {
  impl_->setOnConnectionStateCallback(callback);
}

void DeviceManager::setLogCallback(const std::function<void(const LogMessage&)>& callback) {
  impl_->setLogCallback(callback);
}

}  // namespace tavi_lidar
