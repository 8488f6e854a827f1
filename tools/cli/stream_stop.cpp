/*
 * Stops a device, with a bounded wait if the lidar has gone quiet, and turns the result into a
 * return, an exception or the end of the process.
 */
#include "stream_stop.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "cli_error.h"

namespace tavi_cli {

StreamStop::StreamStop(const std::shared_ptr<tavi_lidar::Device>& device, bool quiet) {
  if (!quiet) {
    stopped_ = device->stop() == 0;
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the helper thread, which may still need the mutex and condition after this
  // constructor has given up waiting.
  const auto done = std::make_shared<Done>();
  worker_ = std::thread([this, device, done] {
    // Set before done, so a waiter that sees done also sees the result. An answer after the budget
    // still counts if it comes before finish() looks.
    stopped_ = device->stop() == 0;
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->changed.wait_for(lock, kQuietBudget, [&] { return done->done; });
}

StreamStop::~StreamStop() {
  if (worker_.joinable()) {
    worker_.join();
  }
}

void StreamStop::finish(const std::string& failure) const {
  if (!stopped()) {
    endProcess(1, failure.empty() ? "the lidar did not answer the stop"
                                  : failure + "; it did not answer the stop either");
  }
  if (!failure.empty()) {
    throw CliError(failure);
  }
}

void endProcess(int status, const std::string& message) {
  // _exit() does not flush stdio buffers, so pending output would be lost without these flushes.
  std::fflush(stdout);
  std::fprintf(stderr, "tavi-lidar: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tavi_cli
