#pragma once

#include <tavi_lidar/network_config.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "detail/network_comm/network_comm.h"

namespace tavi_lidar::detail {

class NetworkCommFactory {
 public:
  // Builds the engine of a device from its network settings: the single
  // channel in single-port mode, otherwise one channel per configured type in
  // ascending type order; then starts the loop thread. A failure destroys the
  // partly built engine and propagates. `config` must not be null.
  static std::unique_ptr<NetworkComm> create(const std::shared_ptr<NetworkConfig>& config);

  // The same from anything offering NetworkConfig's read accessors
  // (getProtocolType, getIp, isSinglePort, getPort(), hasChannel,
  // getPort(type), and optionally getReceivePoolBytes, getTransportThreads,
  // getReceiveBatchUs and the TCP retry delays); lets the channel walk be checked with channel sets
  // the settings loaders never produce.
  template <typename Config>
  static std::unique_ptr<NetworkComm> createFrom(const Config& config);
};

static_assert(TCPRetryDelays{}.first_ms == NetworkConfig::kDefaultTcpRetryFirstMs &&
              TCPRetryDelays{}.max_ms == NetworkConfig::kDefaultTcpRetryMaxMs);

template <typename Config>
std::unique_ptr<NetworkComm> NetworkCommFactory::createFrom(const Config& config) {
  TransportOptions options;
  if constexpr (requires { config.getReceivePoolBytes(); }) {
    options.receive_pool_bytes = static_cast<std::size_t>(config.getReceivePoolBytes());
  }
  if constexpr (requires { config.getTransportThreads(); }) {
    options.threads = config.getTransportThreads();
  }
  if constexpr (requires { config.getReceiveBatchUs(); }) {
    options.receive_batch_us = config.getReceiveBatchUs();
  }
  if constexpr (requires { config.getTcpRetryFirstMs(); }) {
    options.tcp_retry = {config.getTcpRetryFirstMs(), config.getTcpRetryMaxMs()};
  }
  auto comm = std::make_unique<NetworkComm>(config.getProtocolType(), options);
  const std::string ip = config.getIp();
  if (config.isSinglePort()) {
    comm->createSingleChannel(ip, config.getPort());
  } else {
    for (uint32_t value = static_cast<uint32_t>(LidarChannelType::COMMAND);
         value <= static_cast<uint32_t>(LidarChannelType::LOG); ++value) {
      const auto type = static_cast<LidarChannelType>(value);
      if (config.hasChannel(type)) {
        comm->createChannel(type, ip, config.getPort(type));
      }
    }
  }
  comm->runLoop();
  return comm;
}

}  // namespace tavi_lidar::detail
