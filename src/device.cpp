/*
 * Forwards the public device interface to a DeviceImpl that each Device owns. Two parts do more
 * than forward: the destructor, which may run on one of the device's own threads, and the typed
 * option methods, which convert between values and wire bytes. Integers cross the wire big-endian,
 * while floats are copied as they lie in memory. The typed setters test for support first and
 * return 1 themselves if it is missing; the typed getters make no such test here.
 */
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <cstring>

#include "detail/byte_order.h"
#include "detail/device/device_impl.h"
#include "detail/device/device_reaper.h"

namespace tavi_lidar {

// impl must not be null: only the destructor tests for it, and the other methods dereference it
// directly.
Device::Device(std::unique_ptr<detail::DeviceImpl> impl) : impl_(std::move(impl)) {}
Device::~Device() {
  if (impl_ && impl_->isOwnThread()) {
    // Released inside one of its own callbacks: the teardown waits for this
    // very thread, so a library thread carries it out once the callback has
    // returned.
    impl_->orphan();
    // The move leaves impl_ empty, so destroying the member afterwards does nothing on this
    // thread. orphan has to come first, while impl_ still points to the object. On any other
    // thread this branch is skipped and the member's destruction tears the device down right
    // there.
    detail::DeviceReaper::instance().adopt(std::move(impl_));
  }
}

DeviceInfo Device::getInfo() const {
  return impl_->getInfo();
}
LidarType Device::getType() const {
  return impl_->getType();
}
std::string Device::getName() const {
  return impl_->getName();
}
bool Device::isNetworkReachable() const {
  return impl_->isNetworkReachable();
}

DeviceStatistics Device::getStatistics() const {
  return impl_->getStatistics();
}
void Device::resetStatistics() {
  impl_->resetStatistics();
}
void Device::setConnectionCallback(ConnectionCallback const& callback) {
  impl_->setConnectionCallback(callback);
}
void Device::registerConnectionObserver(uint32_t id, ConnectionCallback const& callback) {
  impl_->registerConnectionObserver(id, callback);
}
void Device::unregisterConnectionObserver(uint32_t id) {
  impl_->unregisterConnectionObserver(id);
}
bool Device::isOwnThread() const {
  return impl_->isOwnThread();
}

int Device::start() {
  return impl_->start();
}
int Device::start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback) {
  return impl_->start(streams, callback);
}
int Device::stop() {
  return impl_->stop();
}

void Device::registerFrameObserver(uint32_t id, FrameCallback const& callback) {
  impl_->registerFrameObserver(id, callback);
}
void Device::unregisterFrameObserver(uint32_t id) {
  impl_->unregisterFrameObserver(id);
}
std::shared_ptr<Frame> Device::waitForFrame(std::chrono::milliseconds const& timeout) const {
  return impl_->waitForFrame(timeout);
}

// The bytes are handed on as given, with no conversion or support test here. The caller lays out
// integers big-endian, as the typed setters do.
int Device::setOption(LidarOption const& option, void const* data, size_t size) {
  return impl_->setOption(option, data, size);
}
int Device::getOption(LidarOption const& option, void* data, size_t size, size_t* outLength) {
  return impl_->getOption(option, data, size, outLength);
}
int Device::setOption(uint16_t const& code, void const* data, size_t size) {
  return impl_->setOption(code, data, size);
}
int Device::getOption(uint16_t const& code, void* data, size_t size, size_t* outLength) {
  return impl_->getOption(code, data, size, outLength);
}

bool Device::isOptionSupported(LidarOption const& option) const {
  return impl_->isOptionSupported(option);
}
bool Device::isOptionSupported(LidarOption const& option,
                               LidarOptionPermission const& permission) const {
  return impl_->isOptionSupported(option, permission);
}
bool Device::isStreamSupported(LidarStreamType const& stream) const {
  return impl_->isStreamSupported(stream);
}

// The value 500 goes out as the four bytes 00 00 01 F4. A result of 1 for an unsupported option
// comes from here, and nothing has been passed to the implementation.
int Device::setUIntOption(LidarOption const& option, uint32_t value) {
  uint8_t bytes[4];
  detail::writeBe32(bytes, value);
  return isOptionSupported(option) ? impl_->setOption(option, bytes, sizeof(bytes)) : 1;
}

// Sends exactly two bytes, so 500 becomes 01 F4; the width is part of what the option receives.
int Device::setUint16Option(LidarOption const& option, uint16_t value) {
  uint8_t bytes[2];
  detail::writeBe16(bytes, value);
  return isOptionSupported(option) ? impl_->setOption(option, bytes, sizeof(bytes)) : 1;
}

// A single byte, 1 or 0, so byte order plays no part.
int Device::setBoolOption(LidarOption const& option, bool value) {
  const uint8_t byte = value ? 1 : 0;
  return isOptionSupported(option) ? impl_->setOption(option, &byte, 1) : 1;
}

int Device::setFloatOption(LidarOption const& option, float value) {
  // Floats travel in host order (little-endian), unlike integers.
  uint8_t bytes[sizeof(float)];
  // Copies the float's bit pattern: 1.0f is 0x3F800000 and lies as 00 00 80 3F on a little-endian
  // host.
  std::memcpy(bytes, &value, sizeof(value));
  return isOptionSupported(option) ? impl_->setOption(option, bytes, sizeof(bytes)) : 1;
}

// The typed read returns the wire bytes as they lie in memory; integers are
// big-endian on the wire.
int Device::getIntOption(LidarOption const& option) {
  // Not yet a usable number: the wire bytes 00 00 01 F4 read as 0xF4010000 on a little-endian
  // host. Copying them out and reading them as big-endian gives 500.
  const int raw = impl_->getOption<int>(option);
  uint8_t bytes[sizeof(raw)];
  std::memcpy(bytes, &raw, sizeof(raw));
  // Values from 0x80000000 up, which setUIntOption can write, come back negative: 0xFFFFFFFF reads
  // as -1.
  return static_cast<int>(detail::readBe32(bytes));
}

uint16_t Device::getUint16Option(LidarOption const& option) {
  // Also raw wire bytes: 01 F4 appears as 0xF401 on a little-endian host and becomes 500 through
  // readBe16.
  const unsigned short raw = impl_->getOption<unsigned short>(option);
  uint8_t bytes[sizeof(raw)];
  std::memcpy(bytes, &raw, sizeof(raw));
  return detail::readBe16(bytes);
}

bool Device::getBoolOption(LidarOption const& option) {
  return impl_->getOption<bool>(option);
}

float Device::getFloatOption(LidarOption const& option) {
  // Needs no swap, as the counterpart of setFloatOption, which sends the float in host order.
  return impl_->getOption<float>(option);
}

}  // namespace tavi_lidar
