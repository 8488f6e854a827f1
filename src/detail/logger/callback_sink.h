#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <utility>

namespace tavi_lidar::detail {

// Passes each raw record to a function, under the sink's mutex, so calls are
// never concurrent with each other. The pattern is not applied to what the
// function receives.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Function = std::function<void(const spdlog::details::log_msg&)>;

  explicit CallbackSink(Function function) : function_(std::move(function)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { function_(msg); }
  void flush_() override {}

 private:
  Function function_;
};

}  // namespace tavi_lidar::detail
