#pragma once

#include <functional>
#include <string>

#include "detail/device/recovery_worker.h"

namespace tavi_lidar::detail {

class CommandExchange;
class NetworkComm;

// What a device does when its TCP connection comes up again: the transport
// reconnects by itself; the device drops what it kept of the old stream and,
// with recover_connection, repeats the same recovery as when a lost lidar
// answers the heartbeat again, on a worker thread of its own (recovery
// performs exchanges: never on the loop thread). It runs the device's
// operations through Steps and knows nothing else of the device.
//
// Threads: watch() and the stops on the device's owner thread; the connected
// callback on the loop thread; the recovery on the worker.
class TcpReconnection {
 public:
  struct Steps {
    std::function<void()> resetStream;   // loop thread, before the new connection's bytes
    std::function<bool()> initialized;   // init() has finished
    std::function<bool()> streamWanted;  // streaming, and no failed stop of the host's
    std::function<void(bool resume_streaming)> recover;
  };

  TcpReconnection(CommandExchange& exchange, Steps steps);

  // Nothing unless `comm` is a TCP transport; with `recover`, starts the
  // worker that recovers after each re-established command-channel connection.
  void watch(NetworkComm& comm, bool single_port, std::string name, bool recover);
  // Lets the exchanges of a recovery under way fail at once, then joins the worker.
  void stop();
  // Joins the worker (waiting for a recovery under way as it is).
  void join() { worker_.stop(); }

 private:
  void recoverAfterReconnection();

  CommandExchange& exchange_;
  Steps steps_;
  std::string name_;
  bool recover_ = false;
  RecoveryWorker worker_;
};

}  // namespace tavi_lidar::detail
