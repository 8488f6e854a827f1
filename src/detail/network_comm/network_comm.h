#pragma once

// The network communication engine of one device: a private libuv loop on a
// thread of its own and the device's channels, either one per channel type
// or a single channel for everything. It moves raw bytes only.
//
// Threads:
// - Every socket event, and so every on-data callback, runs on the loop
//   thread, one at a time. The pointer handed to a callback is valid only for
//   the duration of the call.
// - sendData and setOnDataCallback may be called from any thread, also from
//   inside an on-data callback. sendData copies the bytes before it returns
//   and does not wait; sends are carried out in the order they were made.
// - setOnDataCallback, setOnConnectedCallback, createChannel, createSingleChannel, removeChannel,
//   flush and the queries wait until the loop thread has done the work (they
//   run in place when called on the loop thread), so once setOnDataCallback
//   has returned the previous callback is not running and will not run
//   again. Do not call them, nor destroy the engine (which waits for the loop
//   thread to finish), while holding a lock that an on-data callback takes.
// - Before runLoop the engine is driven by one thread; sends made then go out
//   once the loop runs.
// - The engine must not be destroyed on its own loop thread (from inside an
//   on-data callback): the process aborts. With a shared transport that
//   thread serves other devices too; destroy engines from host threads.
//
// Transport: by default the engine owns a private loop and its thread. With
// TransportOptions::threads > 0 it attaches to a loop of the process-wide
// TransportPool of that many threads (and that receive_batch_us); its
// channels, callbacks and packet order are its own as before, and its
// teardown closes only its own channels (waiting on the loop thread until
// they are released) before it detaches. Its UDP channels, on either kind of
// loop, are PolledUDPChannels, which read one batch per readiness event.

#include <tavi_lidar/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/socket_statistics.h"
#include "detail/network_comm/tcp_retry_delays.h"

namespace tavi_lidar::detail {

class UvLoop;
class TransportPool;

// How an engine's channels are served; the defaults are a private loop
// thread and a 16 MiB first pool block per channel.
struct TransportOptions {
  std::size_t receive_pool_bytes = kReceivePoolFirstBlockSize;
  uint32_t threads = 0;  // 0: private loop; k: the shared pool of k threads
  // Shared pool only: its threads poll at most once per this many
  // microseconds (0: as soon as a turn is done). A private loop ignores it.
  uint32_t receive_batch_us = 0;
  // TCP only: the reconnection back-off (see TCPChannel).
  TCPRetryDelays tcp_retry;
};

class NetworkComm {
 public:
  using DataCallback = Channel::DataCallback;

  // A snapshot of one channel, for diagnostics and tests.
  struct ChannelInfo {
    bool open = false;        // false once the channel is closed for good
    uint16_t local_port = 0;  // bound local port; a test peer sends to it
    // TCP only (false and 0 for UDP): the connection is up; connects
    // started and connects that succeeded.
    bool connected = false;
    uint64_t connection_attempts = 0;
    uint64_t connections = 0;
  };

  // Records the protocol (TCP for LidarProtocolType::TCP, UDP for every other
  // value) and creates the loop; no channel, no thread. Throws
  // std::runtime_error when no loop can be created.
  explicit NetworkComm(LidarProtocolType protocol, TransportOptions options = {});
  // Closes every socket on the loop thread, joins it, then frees the channels.
  ~NetworkComm();
  NetworkComm(const NetworkComm&) = delete;
  NetworkComm& operator=(const NetworkComm&) = delete;

  // Logs "Create channel: ..." and creates the channel of `type`, replacing
  // the one it held before.
  void createChannel(LidarChannelType type, const std::string& ip, uint32_t port);
  // Turns single-port mode on, logs "Create single channel: ..." and creates
  // the single channel.
  void createSingleChannel(const std::string& ip, uint32_t port);

  // Sends on the channel of `type`; nothing when there is none.
  void sendData(LidarChannelType type, const std::vector<uint8_t>& bytes);
  // Sends on the single channel; nothing outside single-port mode.
  void sendData(const std::vector<uint8_t>& bytes) const;

  void setOnDataCallback(LidarChannelType type, const DataCallback& callback);
  void setOnDataCallback(const DataCallback& callback) const;
  // TCP: called on the loop thread each time the channel's connection comes
  // up (again), before its first bytes are delivered. Never called for UDP.
  // Waits like setOnDataCallback.
  using ConnectedCallback = Channel::ConnectedCallback;
  void setOnConnectedCallback(LidarChannelType type, const ConnectedCallback& callback);
  void setOnConnectedCallback(const ConnectedCallback& callback) const;
  // TCP: called on the loop thread each time an established connection of
  // the channel is lost. Waits like setOnDataCallback.
  using LostCallback = Channel::LostCallback;
  void setOnLostCallback(LidarChannelType type, const LostCallback& callback);
  void setOnLostCallback(const LostCallback& callback) const;

  // Closes and frees the channel of `type`; nothing when there is none.
  void removeChannel(LidarChannelType type);

  // Starts the loop thread. A second call does nothing, as does any call on a
  // shared transport, whose threads already run.
  void runLoop();

  // Returns once every call made before it has been carried out on the loop.
  void flush() const;

  // True on the thread that runs this engine's loop (a shared one too).
  bool isLoopThread() const;

  LidarProtocolType getProtocolType() const { return protocol_; }
  const TransportOptions& getTransportOptions() const { return options_; }
  bool isSinglePort() const;
  // The types of the existing channels, in ascending order.
  std::vector<LidarChannelType> getChannelTypes() const;
  std::optional<ChannelInfo> getChannelInfo(LidarChannelType type) const;
  std::optional<ChannelInfo> getSingleChannelInfo() const;

  // A reader of the kernel's figures for each UDP socket, keyed by channel
  // type (nothing for the single channel's key: see singleSocketStatistics).
  // Each reader holds its own descriptor and may be used from any thread.
  std::map<LidarChannelType, std::shared_ptr<SocketStatisticsReader>> socketStatistics() const;
  std::shared_ptr<SocketStatisticsReader> singleSocketStatistics() const;

 private:
  std::unique_ptr<Channel> makeChannel(const std::string& ip, uint32_t port) const;
  // Closes the channel and frees it once its socket is released.
  static void retire(std::unique_ptr<Channel> channel);
  static ChannelInfo infoOf(const Channel& channel);
  // Shared transport teardown: closes this engine's channels on the loop
  // thread and waits until their sockets are released.
  void closeChannelsAndWait();

  const LidarProtocolType protocol_;
  const TransportOptions options_;
  std::shared_ptr<TransportPool> pool_;  // empty with a private loop
  std::shared_ptr<UvLoop> loop_;
  // Cleared on the loop thread by the teardown of a shared-transport engine:
  // sends posted after it find the engine gone and do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Loop thread only (or the owner's thread before runLoop).
  std::map<LidarChannelType, std::unique_ptr<Channel>> channels_;
  std::unique_ptr<Channel> single_channel_;
  bool single_port_ = false;
};

}  // namespace tavi_lidar::detail
