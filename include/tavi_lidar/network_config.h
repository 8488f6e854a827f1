#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace tavi_lidar {

// How a device is reached: protocol, address and either one shared port or
// one port per channel. Built on one thread, read only afterwards.
class TAVI_LIDAR_EXPORT NetworkConfig {
 public:
  NetworkConfig() = default;
  // Single-port mode on `port`; the channel map stays empty.
  NetworkConfig(LidarType type, LidarProtocolType protocol, const std::string& ip, uint16_t port);

  // UDP or TCP.
  LidarProtocolType getProtocolType() const { return protocol_type_; }
  // The lidar's IPv4 address.
  std::string getIp() const { return ip_; }
  // The lidar's command port.
  uint16_t getPort() const { return port_; }
  // Throws std::out_of_range ("map::at") when the channel has no port.
  uint16_t getPort(LidarChannelType channel) const;
  bool hasChannel(LidarChannelType channel) const;
  // True when the map holds exactly one entry, otherwise the single-port flag.
  bool isSinglePort() const;

  // Settings in code, for hosts that do not use JSON text: the port of one
  // channel (replacing an earlier one) and the single-port switch.
  void setPort(LidarChannelType channel, uint16_t port) { ports_[channel] = port; }
  // Whether commands and scan data share one port.
  void setSinglePortMode(bool single_port) { single_port_mode_ = single_port; }

  // Transport tuning for hosts that run many devices; the defaults keep one
  // private event-loop thread per device and a 16 MiB first pool block per
  // channel.
  //
  // The first block of each channel's receive-buffer pool, in bytes
  // (kMinReceivePoolBytes to kMaxReceivePoolBytes; JSON key
  // "receive_pool_bytes"). The pool grows by doubling blocks when a datagram
  // needs more, so a small block costs nothing but a rare growth. The
  // minimum keeps the largest datagram (64 KiB) within what the pool can
  // serve.
  static constexpr uint64_t kDefaultReceivePoolBytes = 16 * 1024 * 1024;
  static constexpr uint64_t kMinReceivePoolBytes = 64 * 1024;
  static constexpr uint64_t kMaxReceivePoolBytes = 1024ull * 1024 * 1024;
  uint64_t getReceivePoolBytes() const { return receive_pool_bytes_; }
  // Throws std::invalid_argument outside the range above.
  void setReceivePoolBytes(uint64_t bytes);

  // 0 (the default): the device runs its own event-loop thread. k > 0: the
  // device's channels run on one of k event-loop threads shared by every
  // device of the process configured with the same k (JSON key
  // "transport_threads", at most kMaxTransportThreads). Each device keeps its
  // own channels, callbacks and packet order, but its frame callbacks run on
  // a shared thread: a slow callback delays every device on that thread
  // (their datagrams wait in the kernel's socket buffers, and are dropped
  // once those fill), and a device whose last reference goes in a callback
  // on the same threads is torn down on a library thread (see Device).
  // Devices are spread over the threads by count, in the order they are
  // built.
  static constexpr uint32_t kMaxTransportThreads = 64;
  // The transport threads the device uses.
  uint32_t getTransportThreads() const { return transport_threads_; }
  // Throws std::invalid_argument above kMaxTransportThreads.
  void setTransportThreads(uint32_t threads);

  // Receive batching on a shared transport (transport_threads > 0; a
  // private loop ignores it), in microseconds (0 to kMaxReceiveBatchUs; JSON
  // key "receive_batch_us"). 0 (the default): a transport thread reads each
  // socket as soon as it becomes readable. t > 0: the thread polls its
  // sockets at most once every t microseconds and reads everything that
  // arrived meanwhile in one go. The gain is CPU: at many devices per thread
  // one wake-up serves tens of datagrams instead of one or two. The cost is
  // latency: a datagram (and so a frame, and a command reply) may wait up to
  // t longer before it is handled. Devices share threads only with devices
  // of the same transport_threads and receive_batch_us.
  static constexpr uint32_t kMaxReceiveBatchUs = 100000;
  // The batching interval in microseconds; 0 (the default) polls at once.
  uint32_t getReceiveBatchUs() const { return receive_batch_us_; }
  // Throws std::invalid_argument above kMaxReceiveBatchUs.
  void setReceiveBatchUs(uint32_t microseconds);

  // TCP reconnection back-off, in milliseconds: after a connection ends or
  // an attempt fails, the next attempt waits the first delay, doubled for
  // each attempt that fails, up to the maximum; a connection that lasted the
  // maximum starts again from the first delay (JSON keys
  // "tcp_retry_first_ms" and "tcp_retry_max_ms", each kMinTcpRetryMs to
  // kMaxTcpRetryMs). A maximum below the first delay keeps every wait at the
  // first delay. UDP ignores them.
  static constexpr uint32_t kDefaultTcpRetryFirstMs = 100;
  static constexpr uint32_t kDefaultTcpRetryMaxMs = 2000;
  static constexpr uint32_t kMinTcpRetryMs = 10;
  static constexpr uint32_t kMaxTcpRetryMs = 60000;
  uint32_t getTcpRetryFirstMs() const { return tcp_retry_first_ms_; }
  uint32_t getTcpRetryMaxMs() const { return tcp_retry_max_ms_; }
  // Throws std::invalid_argument when either is outside the range above.
  void setTcpRetryDelays(uint32_t first_ms, uint32_t max_ms);
  // One delay of the pair; throws std::invalid_argument outside the range.
  void setTcpRetryFirstMs(uint32_t ms);
  // The longest delay; throws std::invalid_argument outside the range.
  void setTcpRetryMaxMs(uint32_t ms);

  // Reads network settings from JSON text; throws std::runtime_error on a
  // parse or type error or a port outside 0 to 65535, after writing the same
  // text to standard error. An unrecognised protocol text gives UNKNOWN and a
  // warning on standard error. "receive_pool_bytes", "transport_threads" and
  // "receive_batch_us" outside their ranges are errors of the same kind, and
  // so are "tcp_retry_first_ms" and "tcp_retry_max_ms".
  void loadFromJsonString(const std::string& json);

 private:
  LidarType lidar_type_ = LidarType::UNKNOWN;
  LidarProtocolType protocol_type_ = LidarProtocolType::UNKNOWN;
  std::string ip_ = "192.168.1.100";
  std::map<LidarChannelType, uint16_t> ports_;
  bool single_port_mode_ = true;
  uint16_t port_ = 2401;
  uint64_t receive_pool_bytes_ = kDefaultReceivePoolBytes;
  uint32_t transport_threads_ = 0;
  uint32_t receive_batch_us_ = 0;
  uint32_t tcp_retry_first_ms_ = kDefaultTcpRetryFirstMs;
  uint32_t tcp_retry_max_ms_ = kDefaultTcpRetryMaxMs;
};

}  // namespace tavi_lidar
