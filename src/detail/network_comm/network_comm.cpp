#include "detail/network_comm/network_comm.h"

#include "detail/log.h"
#include "detail/network_comm/tcp_channel.h"
#include "detail/network_comm/udp_channel.h"
#include "detail/network_comm/uv_loop.h"

namespace tavi_lidar::detail {

NetworkComm::NetworkComm(LidarProtocolType protocol)
    : protocol_(protocol), loop_(std::make_shared<UvLoop>()) {}

NetworkComm::~NetworkComm() {
  // Every socket is closed and the loop thread gone before the channels that
  // its callbacks use are freed.
  loop_->shutdown();
  single_channel_.reset();
  channels_.clear();
}

std::unique_ptr<Channel> NetworkComm::makeChannel(const std::string& ip, uint32_t port) const {
  if (protocol_ == LidarProtocolType::TCP) {
    return std::make_unique<TCPChannel>(loop_->raw(), ip, port);
  }
  return std::make_unique<UDPChannel>(loop_->raw(), ip, port);
}

void NetworkComm::retire(std::unique_ptr<Channel> channel) {
  if (!channel) {
    return;
  }
  Channel* closing = channel.release();
  closing->close([closing] { delete closing; });
}

void NetworkComm::createChannel(LidarChannelType type, const std::string& ip, uint32_t port) {
  TAVI_LOG_INFO("Create channel: type: {}, ip: {}, port: {}", static_cast<uint32_t>(type), ip,
                port);
  loop_->invoke([&] {
    auto channel = makeChannel(ip, port);
    auto& slot = channels_[type];
    retire(std::move(slot));
    slot = std::move(channel);
  });
}

void NetworkComm::createSingleChannel(const std::string& ip, uint32_t port) {
  loop_->invoke([this] { single_port_ = true; });
  TAVI_LOG_INFO("Create single channel: protocol: {}, ip: {}, port: {}",
                static_cast<uint32_t>(protocol_), ip, port);
  loop_->invoke([&] {
    auto channel = makeChannel(ip, port);
    retire(std::move(single_channel_));
    single_channel_ = std::move(channel);
  });
}

void NetworkComm::sendData(LidarChannelType type, const std::vector<uint8_t>& bytes) {
  loop_->post([this, type, bytes] {
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->send(bytes);
    }
  });
}

void NetworkComm::sendData(const std::vector<uint8_t>& bytes) const {
  loop_->post([this, bytes] {
    if (single_port_ && single_channel_) {
      single_channel_->send(bytes);
    }
  });
}

void NetworkComm::setOnDataCallback(LidarChannelType type, const DataCallback& callback) {
  loop_->invoke([&] {
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->setOnDataCallback(callback);
    }
  });
}

void NetworkComm::setOnDataCallback(const DataCallback& callback) const {
  loop_->invoke([&] {
    if (single_port_ && single_channel_) {
      single_channel_->setOnDataCallback(callback);
    }
  });
}

void NetworkComm::removeChannel(LidarChannelType type) {
  loop_->invoke([&] {
    auto found = channels_.find(type);
    if (found == channels_.end()) {
      return;
    }
    auto channel = std::move(found->second);
    channels_.erase(found);
    retire(std::move(channel));
  });
}

void NetworkComm::runLoop() {
  loop_->start();
}

void NetworkComm::flush() const {
  loop_->invoke([] {});
}

bool NetworkComm::isSinglePort() const {
  return loop_->invoke([this] { return single_port_; });
}

std::vector<LidarChannelType> NetworkComm::getChannelTypes() const {
  return loop_->invoke([this] {
    std::vector<LidarChannelType> types;
    for (const auto& entry : channels_) {
      types.push_back(entry.first);
    }
    return types;
  });
}

NetworkComm::ChannelInfo NetworkComm::infoOf(const Channel& channel) {
  return ChannelInfo{channel.isOpen(), channel.localPort()};
}

std::optional<NetworkComm::ChannelInfo> NetworkComm::getChannelInfo(LidarChannelType type) const {
  return loop_->invoke([&]() -> std::optional<ChannelInfo> {
    auto found = channels_.find(type);
    if (found == channels_.end()) {
      return std::nullopt;
    }
    return infoOf(*found->second);
  });
}

std::optional<NetworkComm::ChannelInfo> NetworkComm::getSingleChannelInfo() const {
  return loop_->invoke([this]() -> std::optional<ChannelInfo> {
    if (!single_port_ || !single_channel_) {
      return std::nullopt;
    }
    return infoOf(*single_channel_);
  });
}

std::map<LidarChannelType, std::shared_ptr<SocketStatisticsReader>> NetworkComm::socketStatistics()
    const {
  return loop_->invoke([this] {
    std::map<LidarChannelType, std::shared_ptr<SocketStatisticsReader>> readers;
    if (protocol_ == LidarProtocolType::TCP) {
      return readers;
    }
    for (const auto& [type, channel] : channels_) {
      readers[type] = std::make_shared<SocketStatisticsReader>(channel->socketDescriptor());
    }
    return readers;
  });
}

std::shared_ptr<SocketStatisticsReader> NetworkComm::singleSocketStatistics() const {
  return loop_->invoke([this]() -> std::shared_ptr<SocketStatisticsReader> {
    if (protocol_ == LidarProtocolType::TCP || !single_port_ || !single_channel_) {
      return nullptr;
    }
    return std::make_shared<SocketStatisticsReader>(single_channel_->socketDescriptor());
  });
}

}  // namespace tavi_lidar::detail
