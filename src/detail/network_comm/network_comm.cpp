/*
 * Carries calls on one device's channels over to its loop thread, which alone touches the channel
 * map, the single channel and the single-port flag once the loop runs, so none of them needs a
 * lock. Setup, callback changes and queries go through invoke, which waits, so their lambdas may
 * capture by reference. Sends and reconnects go through post, which does not wait, so they copy
 * their arguments and the alive flag. A channel that is replaced or removed is closed first and
 * deleted from its close callback. Teardown stops a private loop altogether, but on a shared one
 * closes just the engine's own channels.
 */
#include "detail/network_comm/network_comm.h"

#include <tavi_lidar/check.h>

#include <future>
#include <mutex>

#include "detail/log.h"
#include "detail/network_comm/host_limits.h"
#include "detail/network_comm/polled_udp_channel.h"
#include "detail/network_comm/tcp_channel.h"
#include "detail/network_comm/transport_pool.h"
#include "detail/network_comm/uv_loop.h"

namespace tavi_lidar::detail {

NetworkComm::NetworkComm(LidarProtocolType protocol, TransportOptions options)
    : protocol_(protocol), options_(options) {
  if (options_.threads == 0) {
    loop_ = std::make_shared<UvLoop>();
  } else {
    // The first shared transport of the process checks the host's limits.
    static std::once_flag limits_checked;
    // Engines built at the same time wait here until the one check has finished. It counts one
    // device, so it wants at least 10 + 64 = 74 descriptors, or 64 more than are open already.
    std::call_once(limits_checked, [] { checkHostLimits(1); });
    pool_ = TransportPool::shared(options_.threads, options_.receive_batch_us);
    loop_ = pool_->attach();
  }
}

NetworkComm::~NetworkComm() {
  if (!pool_) {
    // Every socket is closed and the loop thread gone before the channels
    // that its callbacks use are freed.
    loop_->shutdown();
  } else {
    // The loop goes on serving other engines: only this engine's sockets
    // close, and once they are released nothing on the loop refers to it.
    closeChannelsAndWait();
  }
  // The channels were built on raw pointers to the loop, so they are freed while loop_ still holds
  // it, and only then is the loop given back to the pool.
  single_channel_.reset();
  channels_.clear();
  if (pool_) {
    pool_->detach(loop_);
    loop_.reset();
    pool_.reset();  // the last engine of the pool joins its threads here
  }
}

void NetworkComm::closeChannelsAndWait() {
  // Waiting on the loop thread for its own close callbacks would never end.
  TAVI_CHECK(!loop_->isLoopThread());
  // Shared with the close callbacks, because the wait below can end while the last of them is
  // still inside set_value; a promise on this stack could be gone by then.
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  loop_->invoke([&] {
    *alive_ = false;
    std::vector<Channel*> open;
    if (single_channel_) {
      open.push_back(single_channel_.get());
    }
    for (auto& entry : channels_) {
      open.push_back(entry.second.get());
    }
    // A plain count is enough, as close callbacks run on the loop thread alone. With three
    // channels it goes 3, 2, 1, 0 and the last callback ends the wait.
    auto remaining = std::make_shared<std::size_t>(open.size());
    // With no channel there is no close callback to fulfil the promise, and the wait would never
    // end.
    if (open.empty()) {
      released->set_value();
      return;
    }
    for (Channel* channel : open) {
      channel->close([remaining, released] {
        if (--*remaining == 0) {
          released->set_value();
        }
      });
    }
  });
  done.wait();
}

bool NetworkComm::isLoopThread() const {
  return loop_ && loop_->isLoopThread();
}

// The channel gets the loop as a raw pointer and does not keep it alive; the engine's loop_ has to
// do that.
std::unique_ptr<Channel> NetworkComm::makeChannel(const std::string& ip, uint32_t port) const {
  if (protocol_ == LidarProtocolType::TCP) {
    return std::make_unique<TCPChannel>(loop_->raw(), ip, port, options_.receive_pool_bytes,
                                        options_.tcp_retry);
  }
  // Read by a poll handle on either kind of loop, so that each datagram's
  // kernel receive stamp comes with the read that takes it.
  UvLoop* loop = loop_.get();
  return std::make_unique<PolledUDPChannel>(loop->raw(), ip, port, options_.receive_pool_bytes,
                                            [loop] { loop->pollAgainAtOnce(); });
}

// Runs on the loop thread. libuv uses a handle's memory until its close callback, so ownership
// passes to that callback and the channel is deleted there. An empty pointer is accepted, which
// lets createChannel pass a slot that held nothing.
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
    // Built before the map is touched: if this throws, the old channel stays in place and no empty
    // entry is left behind for later lookups to dereference.
    auto channel = makeChannel(ip, port);
    auto& slot = channels_[type];
    retire(std::move(slot));
    slot = std::move(channel);
  });
}

void NetworkComm::createSingleChannel(const std::string& ip, uint32_t port) {
  // The mode is turned on in a step of its own and stays on even if building the channel fails,
  // which is why the single-channel calls test both the flag and the pointer.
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
  // The caller may have freed its bytes, and the engine may be gone, by the time this runs. The
  // bytes are therefore copied, and the flag is read through its own shared pointer before any
  // member is used. The channel is looked up at that moment, so a send posted before a replacement
  // may go out on the new channel.
  loop_->post([this, alive = alive_, type, bytes] {
    if (!*alive) {
      return;
    }
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->send(bytes);
    }
  });
}

void NetworkComm::sendData(const std::vector<uint8_t>& bytes) const {
  loop_->post([this, alive = alive_, bytes] {
    if (!*alive) {
      return;
    }
    if (single_port_ && single_channel_) {
      single_channel_->send(bytes);
    }
  });
}

// A callback for a type without a channel is dropped, not remembered, and createChannel carries
// none over from the channel it replaces. Set callbacks after creating the channel, and again
// after replacing it.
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

void NetworkComm::setOnConnectedCallback(LidarChannelType type, const ConnectedCallback& callback) {
  loop_->invoke([&] {
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->setOnConnectedCallback(callback);
    }
  });
}

void NetworkComm::setOnConnectedCallback(const ConnectedCallback& callback) const {
  loop_->invoke([&] {
    if (single_port_ && single_channel_) {
      single_channel_->setOnConnectedCallback(callback);
    }
  });
}

void NetworkComm::setOnLostCallback(LidarChannelType type, const LostCallback& callback) {
  loop_->invoke([&] {
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->setOnLostCallback(callback);
    }
  });
}

void NetworkComm::setOnLostCallback(const LostCallback& callback) const {
  loop_->invoke([&] {
    if (single_port_ && single_channel_) {
      single_channel_->setOnLostCallback(callback);
    }
  });
}

void NetworkComm::reconnect(LidarChannelType type, const std::string& reason) {
  // The reason travels as a string of its own, so the pointer passed to the channel holds for the
  // length of that call.
  loop_->post([this, alive = alive_, type, reason] {
    if (!*alive) {
      return;
    }
    auto found = channels_.find(type);
    if (found != channels_.end()) {
      found->second->reconnect(reason.c_str());
    }
  });
}

void NetworkComm::reconnect(const std::string& reason) const {
  loop_->post([this, alive = alive_, reason] {
    if (*alive && single_port_ && single_channel_) {
      single_channel_->reconnect(reason.c_str());
    }
  });
}

// Reaches the channels that exist now; the engine keeps no record of the hold, so one created
// later connects as usual.
void NetworkComm::holdReconnection() {
  loop_->invoke([this] {
    if (single_channel_) {
      single_channel_->holdReconnection();
    }
    for (auto& entry : channels_) {
      entry.second->holdReconnection();
    }
  });
}

void NetworkComm::removeChannel(LidarChannelType type) {
  loop_->invoke([&] {
    auto found = channels_.find(type);
    if (found == channels_.end()) {
      return;
    }
    // Taken out before the erase, which would otherwise destroy the channel while libuv still uses
    // its handle. From here on, lookups by type find nothing even though the socket is still
    // closing.
    auto channel = std::move(found->second);
    channels_.erase(found);
    retire(std::move(channel));
  });
}

void NetworkComm::runLoop() {
  loop_->start();
}

void NetworkComm::flush() const {
  // The empty task queues behind the calls posted earlier, so when the wait ends they have run.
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
  const Channel::ConnectionFigures figures = channel.connectionFigures();
  return ChannelInfo{channel.isOpen(), channel.localPort(), figures.connected, figures.attempts,
                     figures.connections};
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
  // Built on the loop thread because the socket descriptor may be read only there. TCP gives an
  // empty map.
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
    // Null for TCP, and also while there is no single channel to read from.
    if (protocol_ == LidarProtocolType::TCP || !single_port_ || !single_channel_) {
      return nullptr;
    }
    return std::make_shared<SocketStatisticsReader>(single_channel_->socketDescriptor());
  });
}

}  // namespace tavi_lidar::detail
