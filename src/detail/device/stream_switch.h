#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace tavi_lidar::detail {

class CommandExchange;
class FrameDispatcher;
class Heartbeat;
class NetworkComm;
class OptionAccess;
class ReceivePath;
class ScanAssembler;

// The lidar's stream switch (ENABLE_STREAMING) and what the device keeps of
// the host's wish: whether it streams, and whether a stop of the host's failed
// (the lidar was away or its connection down), so that no recovery or stream
// restart switches the stream back on behind it.
//
// Threads: start() and stop() on host threads, the heartbeat thread (a
// recovery, a stream restart) and the reconnection worker; a stream restart
// and a host's stop() both take the switch lock (lock()), so that a restart
// never turns the stream back on behind a stop. The flags are atomic.
class StreamSwitch {
 public:
  StreamSwitch(OptionAccess& options, CommandExchange& exchange, ScanAssembler& assembler,
               ReceivePath& receive_path, FrameDispatcher& frames)
      : options_(options),
        exchange_(exchange),
        assembler_(assembler),
        receive_path_(receive_path),
        frames_(frames) {}

  // The device's name, transport and heartbeat, before the first start or
  // stop.
  void attach(std::string name, const NetworkComm* comm, const Heartbeat* heartbeat) {
    name_ = std::move(name);
    comm_ = comm;
    heartbeat_ = heartbeat;
  }

  // Writes ENABLE_STREAMING 0 (result ignored), then 1; 0, or the failed
  // write's result (the streaming flag then stays as it was).
  int start();
  // Writes ENABLE_STREAMING 0 when streaming; 0 when it was not streaming or
  // the write succeeded. Once it returns successfully off the transport
  // thread, no scan packet of the stream is being handled. A lidar known to
  // be away (the heartbeat found it so, fail-fast is on, or its TCP
  // connection is lost; in a teardown also when the last exchange went
  // unanswered) is sent the stop once, without a wait, and 1 is returned.
  int stop(bool tearing_down = false);
  // On the transport thread (inside a frame callback) no answer can arrive:
  // logs why `operation` is refused and returns true.
  bool refusedHere(const char* operation) const;

  bool streaming() const { return streaming_.load(); }
  // Streaming, and no failed stop of the host's.
  bool wanted() const { return streaming_.load() && !stop_pending_.load(); }
  // The lidar was found away: a recovery resumes the stream only if it was on.
  void noteLost() { resume_ = streaming_.load(); }
  // Whether a recovery after the lidar was away switches the stream back on.
  bool resumeAfterLoss() const { return resume_.load(); }
  // Teardown: streaming ends whatever the lidar said.
  void clear() { streaming_ = false; }

  // Held by a stream restart and by a host's stop().
  std::mutex& lock() { return switch_mutex_; }

 private:
  OptionAccess& options_;
  CommandExchange& exchange_;
  ScanAssembler& assembler_;
  ReceivePath& receive_path_;
  FrameDispatcher& frames_;
  std::string name_;
  const NetworkComm* comm_ = nullptr;
  const Heartbeat* heartbeat_ = nullptr;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> stop_pending_{false};
  std::atomic<bool> resume_{false};
  std::mutex switch_mutex_;
};

}  // namespace tavi_lidar::detail
