#pragma once

#include <tavi_lidar/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "detail/device/device_parts.h"
#include "detail/device/stream_watch.h"
#include "detail/device/tcp_reconnection.h"

namespace tavi_lidar::detail {

class NetworkComm;

// Bringing a lidar back, with recover_connection: when a lost lidar answers
// the heartbeat again, and when a TCP connection is re-established, the
// handshake and identity reads are repeated and the stream is restored as
// the host left it; a stream that went silent while the lidar answers is
// re-enabled (StreamWatch). It acts through the device's parts.
//
// Threads: configure() and the stops on the owner's thread; recover() on the
// heartbeat thread or the reconnection worker, one at a time; lost() and
// regained() on the heartbeat thread; the counts from any thread.
class Recovery {
 public:
  explicit Recovery(const DeviceParts& parts);
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Reads the settings (logging what recovery covers), then watches `comm`'s
  // TCP connections: each new one drops what the receive path kept of the
  // old stream and, with recovery on, is recovered on a worker thread.
  void configure(const std::string& name, const DeviceParams& params, NetworkComm& comm,
                 bool single_port);
  // With recovery on the heartbeat and a single-line lidar: the heartbeat
  // thread watches the stream for silence from its next start on.
  void watchStream(const DeviceParams& params, bool single_line);

  // Recoveries run only while armed: from the end of the device's
  // initialisation until its teardown begins. Disarming also holds the
  // transport's TCP reconnection: no connect starts after it.
  void arm() { armed_ = true; }
  void disarm();
  bool armed() const { return armed_.load(); }

  // Whether a lidar found away by the heartbeat is recovered.
  bool onHeartbeat() const { return on_heartbeat_; }
  // The heartbeat found the lidar away: exchanges fail at once until it
  // answers again. Over TCP the connection, which the peer may hold open
  // without answering on it, is made anew.
  void lost(const std::string& reason);
  // The lidar answers the heartbeat again: true unless a recovery ran and
  // was incomplete.
  bool regained();

  // Repeats the handshake and identity reads; with `resume_streaming`
  // restores the scan speed and the stream, otherwise switches off a stream
  // the host stopped meanwhile. True when every step succeeded (counted).
  bool recover(bool resume_streaming);

  // Lets the exchanges of a reconnection's recovery under way fail at once,
  // then joins its worker.
  void stopReconnections() { tcp_reconnection_.stop(); }
  // Joins the reconnection worker as it is.
  void joinReconnections() { tcp_reconnection_.join(); }

  uint64_t recoveries() const { return recoveries_.load(std::memory_order_relaxed); }
  uint64_t streamRestarts() const { return stream_watch_ ? stream_watch_->restarts() : 0; }

 private:
  DeviceParts parts_;
  std::string name_;
  NetworkComm* comm_ = nullptr;  // set by configure(); outlives the recovery's use
  bool single_port_ = false;
  bool on_heartbeat_ = false;
  bool on_reconnect_ = false;
  std::atomic<bool> armed_{false};
  std::mutex mutex_;  // held by recover(); a stream restart holds it off
  std::atomic<uint64_t> recoveries_{0};
  TcpReconnection tcp_reconnection_;
  std::unique_ptr<StreamWatch> stream_watch_;
};

}  // namespace tavi_lidar::detail
