#pragma once

// Ending a stream when the lidar may be gone. Device::stop() waits out one
// exchange (3 s) for a lidar that does not answer, and the device's teardown
// sends the stop again while the stream is still on: two more waits after the
// user's Ctrl-C, each with its time-out lines. Here a quiet lidar gets a
// short budget for its answer; without the answer, the command ends the
// process once its own output is written, with no second stop.

#include <tavi_lidar/device.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tavi_cli {

class StreamStop {
 public:
  // How long a lidar that has gone quiet gets to answer its stop.
  static constexpr std::chrono::milliseconds kQuietBudget{500};

  // Switches the stream off. `quiet`: on a helper thread, waiting at most
  // kQuietBudget; otherwise on this thread, for the exchange's own wait.
  StreamStop(const std::shared_ptr<tavi_lidar::Device>& device, bool quiet);
  // Waits for a stop still under way (a process that endProcess() ends does
  // not get here).
  ~StreamStop();
  StreamStop(const StreamStop&) = delete;
  StreamStop& operator=(const StreamStop&) = delete;

  // The lidar acknowledged the stop: the device can be torn down as usual.
  bool stopped() const { return stopped_.load(); }

  // Ends the command once its output is written: returns when the stream is
  // stopped and `failure` is empty, throws CliError(failure) when it is not
  // empty, and ends the process (endProcess, status 1) when the lidar did not
  // acknowledge the stop.
  void finish(const std::string& failure) const;

 private:
  std::thread worker_;
  std::atomic<bool> stopped_{false};
};

// Writes "tavi-lidar: <message>" on standard error, flushes both streams and
// ends the process with `status` without running any destructor: the device
// of a lidar that did not answer its stop is left to the kernel, which closes
// its sockets.
[[noreturn]] void endProcess(int status, const std::string& message);

}  // namespace tavi_cli
