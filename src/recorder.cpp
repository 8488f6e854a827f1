/*
 * Public face of the recorder: the constructors build a RecorderImpl from one device or a list of
 * lidars, and start(), stop() and enableRecord() act on it. Those three are const because they
 * change only what impl_ points to.
 */
#include <tavi_lidar/recorder.h>

#include "detail/recorder/recorder_impl.h"

namespace tavi_lidar {

Recorder::Recorder(std::shared_ptr<Device> device, const std::string& path)
    : impl_(std::make_unique<detail::RecorderImpl>(std::move(device), path)) {}

Recorder::Recorder(std::shared_ptr<Device> device, const std::string& path, RecorderOptions options)
    : impl_(std::make_unique<detail::RecorderImpl>(std::move(device), path, std::move(options))) {}

Recorder::Recorder(std::vector<RecordedLidar> lidars, const std::string& path,
                   RecorderOptions options)
    : impl_(std::make_unique<detail::RecorderImpl>(std::move(lidars), path, std::move(options))) {}

namespace {

// Wraps the stamps in otherwise default options as a single expression, which the delegating
// constructor below needs in its initialiser list.
RecorderOptions withStamps(RecorderStamps stamps) {
  RecorderOptions options;
  options.stamps = stamps;
  return options;
}

}  // namespace

Recorder::Recorder(std::shared_ptr<Device> device, const std::string& path, RecorderStamps stamps)
    : Recorder(std::move(device), path, withStamps(stamps)) {}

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
