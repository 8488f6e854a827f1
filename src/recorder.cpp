#include <tavi_lidar/recorder.h>

#include "detail/recorder/recorder_impl.h"

namespace tavi_lidar {

Recorder::Recorder(std::shared_ptr<Device> device, const std::string& path)
    : impl_(std::make_unique<detail::RecorderImpl>(std::move(device), path)) {}

Recorder::Recorder(std::shared_ptr<Device> device, const std::string& path, RecorderStamps stamps)
    : Recorder(std::move(device), path) {
  impl_->setStamps(stamps);
}

Recorder::~Recorder() = default;

void Recorder::start() const {
  impl_->start();
}
void Recorder::stop() const {
  impl_->stop();
}
void Recorder::enableRecord(bool enable) const {
  impl_->enableRecord(enable);
}

}  // namespace tavi_lidar
