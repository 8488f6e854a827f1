/*
 * Turns lidar frames into Foxglove message-data frames and keeps each client's picture of the
 * channels in step with which lidars are sending. Callers on other threads do little more than
 * post tasks: publish() puts a frame in the hand-off and may post drain(), which passes each frame
 * to deliver(). The endpoint's handlers and the posted tasks work on the client table and the
 * channel states, which carry no lock of their own, so new code must reach them the same way.
 * Channels and transforms are fixed first, then start() runs the endpoint and its periodic silence
 * check, and stop() ends it. What other threads read directly, such as the counters, is atomic.
 */
#include "serve/foxglove_server.h"

#include <arpa/inet.h>
#include <tavi_lidar/frame_transform_message.h>
#include <tavi_lidar/point_cloud_message.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "serve/foxglove_protocol.h"

namespace tavi_cli {

namespace {

using Clock = std::chrono::steady_clock;

// A client whose queue passes this many times the backlog bound is closed
// (only control messages can take it there; revolutions stop at the bound).
constexpr size_t kControlBacklogFactor = 4;
constexpr uint16_t kClosePolicy = 1008;  // WebSocket close code: policy violation

// How often the server looks for lidars that have gone quiet.
constexpr auto kSilenceCheck = std::chrono::milliseconds(100);

// Wall-clock time, because stamps go out to clients. Silence and idle times use the steady Clock
// instead, so setting the system clock cannot withdraw a lidar or evict a client.
int64_t systemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives one decimal place: 2000 ms becomes "2.0 s".
std::string seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

bool isWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::";
}

bool isIpv4Literal(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// Lifts `maximum` to `value` without a lock and never lowers it. A failed exchange reloads `seen`,
// so the loop ends either when the value is stored or when another thread has stored one at least
// as high.
void raise(std::atomic<uint64_t>& maximum, uint64_t value) {
  uint64_t seen = maximum.load();
  while (value > seen && !maximum.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// State of one lidar's channel. Its id is its position in channels_ plus one and stays the same
// when the channel is withdrawn and advertised again.
struct FoxgloveServer::Channel {
  uint32_t id = 0;
  std::string device_name;
  std::string topic;
  std::string frame_id;
  bool advertised = true;
  // Time the last revolution was delivered, whether or not anyone subscribed. start() sets it,
  // since a default time point would look like a long silence at the first check.
  Clock::time_point last_frame;
  std::string away_status;  // the status sent when it was withdrawn; empty while advertised
  std::string
      unanswered_status;  // the warning that it stopped answering while its revolutions arrive
};

// State of one open connection, created in clientOpened() and erased in clientClosed().
struct FoxgloveServer::Client {
  std::map<uint32_t, uint32_t> subscriptions;  // subscription id -> channel id
  // Counted per message sent, whereas `skipped` grows by the number of subscriptions that missed a
  // revolution.
  uint64_t sent = 0;
  uint64_t skipped = 0;
  Clock::time_point last_activity;  // opened, a request, or a revolution sent
};

namespace {

// The id of the statuses about a channel's lidar.
std::string statusIdOf(uint32_t channel_id) {
  return "lidar:" + std::to_string(channel_id);
}

// The id of the warning that a channel's lidar stopped answering while its
// revolutions still arrive; removed when it answers again.
std::string unansweredStatusIdOf(uint32_t channel_id) {
  return statusIdOf(channel_id) + ":unanswered";
}

}  // namespace

// Splits the port off the Host value and compares the rest with the names this server answers to.
// With port 8765, "LocalHost:8765" loses the suffix ":8765", is lowered to "localhost" and passes;
// "localhost" without a port is refused, and so is a bare ":8765", as no name is left.
bool hostAllowed(const std::string& host, const std::string& bind_address, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string name = host.substr(0, host.size() - suffix.size());
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "localhost" || name == "127.0.0.1" || name == bind_address) {
    return true;
  }
  // An IPv6 address stands in brackets in a Host header, while the bind address is written without
  // them. Bound to "::", "[::1]:8765" yields the literal "::1", which passes because it contains a
  // colon.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    const std::string literal = name.substr(1, name.size() - 2);
    return literal == bind_address ||
           (bind_address == "::" && literal.find(':') != std::string::npos);
  }
  // A wildcard bind serves every address of the machine: an address literal
  // cannot be a rebound name.
  return isWildcard(bind_address) && isIpv4Literal(name);
}

// Wires the endpoint's handlers to this object, but opens nothing until start(). The handlers
// capture `this`, so the server must stay at one address while the endpoint exists.
FoxgloveServer::FoxgloveServer(FoxgloveServerOptions options)
    : options_(std::move(options)),
      schema_base64_(foxglove::base64(tavi_lidar::pointCloudSchemaData())),
      handoff_(options_.handoff_capacity) {
  WebSocketEndpointOptions endpoint;
  endpoint.bind_address = options_.bind_address;
  endpoint.port = options_.port;
  endpoint.subprotocol = foxglove::kSubprotocol;
  endpoint.max_clients = options_.max_clients;
  endpoint.max_pending = options_.max_pending;
  endpoint.max_message_bytes = foxglove::kMaxRequestBytes;
  endpoint.handshake_time = options_.handshake_time;
  endpoint.send_buffer = options_.send_buffer;
  // The default leaves room above the point where sendControl() lets a client go. With a backlog
  // bound of 256 KiB, that point is 1 MiB and the budget is 1280 KiB (1310720 bytes).
  endpoint.max_held_bytes = options_.client_budget_bytes != 0
                                ? options_.client_budget_bytes
                                : 4 * options_.client_backlog_bytes + 256 * 1024;
  WebSocketHandlers handlers;
  handlers.check_host = [this](const std::string& host) { return checkHost(host); };
  handlers.opened = [this](ConnectionId id) { clientOpened(id); };
  handlers.closed = [this](ConnectionId id) { clientClosed(id); };
  handlers.text = [this](ConnectionId id, const std::string& text) { clientText(id, text); };
  handlers.make_room = [this] { return makeRoom(); };
  // Copied out before `endpoint` is moved from below, so the handler can name the figure without
  // touching the options struct.
  const size_t budget = endpoint.max_held_bytes;
  handlers.over_budget = [budget](ConnectionId) {
    return foxglove::statusJson(foxglove::StatusLevel::kError,
                                "closing: more than " + std::to_string(budget) +
                                    " bytes are waiting for this client (it reads too slowly)");
  };
  endpoint_ = std::make_unique<WebSocketEndpoint>(std::move(endpoint), std::move(handlers));
}

// Stopping must come before the members are destroyed: clients_ and channels_ are declared after
// endpoint_ and so go first, while the server's thread still uses them.
FoxgloveServer::~FoxgloveServer() {
  stop();
}

// Ids follow from the position in channels_, and channel() relies on that, so entries may only be
// appended, never removed or reordered. Throws std::logic_error once the server is running.
uint32_t FoxgloveServer::addChannel(const std::string& device_name, const std::string& frame_id) {
  if (running_) {
    throw std::logic_error("channels are added before the server starts");
  }
  auto channel = std::make_unique<Channel>();
  channel->id = static_cast<uint32_t>(channels_.size() + 1);
  channel->device_name = device_name;
  channel->topic = tavi_lidar::lidarPointsTopic(device_name);
  channel->frame_id = tavi_lidar::lidarFrameId(device_name, frame_id);
  channels_.push_back(std::move(channel));
  return channels_.back()->id;
}

void FoxgloveServer::setTransforms(std::vector<tavi_lidar::FrameTransform> transforms) {
  if (running_) {
    throw std::logic_error("transforms are set before the server starts");
  }
  transforms_ = std::move(transforms);
}

uint16_t FoxgloveServer::start() {
  if (running_) {
    return port_;
  }
  // The transforms take the first id after the lidars: with two lidars these are 1 and 2, and
  // "/tf" is 3. Zero means there is no such channel.
  transforms_channel_ = transforms_.empty() ? 0 : static_cast<uint32_t>(channels_.size() + 1);
  // The start time in nanoseconds, so that one run's session id differs from the next.
  session_id_ = std::to_string(systemNowNs());
  const auto now = Clock::now();
  for (auto& channel : channels_) {
    channel->last_frame = now;
  }
  port_ = endpoint_->start();
  running_ = true;
  endpoint_->every(kSilenceCheck, [this] { watchSilence(); });
  return port_;
}

void FoxgloveServer::stop() {
  // The exchange lets one caller through, which makes a second stop() harmless, and from here on
  // publish() and the reports return early.
  if (!running_.exchange(false)) {
    return;
  }
  // The thread has to be joined before clients_ is cleared, because its tasks use that map without
  // a lock.
  endpoint_->stop();
  clients_.clear();
  clients_open_ = 0;
}

std::string FoxgloveServer::url() const {
  const std::string host = isWildcard(options_.bind_address) ? "127.0.0.1"
                           : options_.bind_address.find(':') != std::string::npos
                               ? "[" + options_.bind_address + "]"
                               : options_.bind_address;
  return "ws://" + host + ":" + std::to_string(port_);
}

void FoxgloveServer::publish(uint32_t channel_id, std::shared_ptr<tavi_lidar::Frame> frame) {
  if (!running_ || !frame) {
    return;
  }
  // Counted before the hand-off, so frames that are later dropped there are included.
  ++revolutions_;
  // Stamped with the first ray's host time where the frame has it.
  const int64_t acquisition = frame->acquisitionTime().count();
  const int64_t stamp = acquisition != 0 ? acquisition : systemNowNs();
  // The result of push() decides whether a drain is posted. One drain() takes everything waiting,
  // so a task per frame is not needed.
  if (handoff_.push({channel_id, stamp, std::move(frame)})) {
    endpoint_->post([this] { drain(); });
  }
}

// Posts the decision, because the channel's state belongs to the server's thread. The reason is
// captured by value, as the caller's string may be gone when the task runs.
void FoxgloveServer::reportUnreachable(uint32_t channel_id, const std::string& reason) {
  if (!running_) {
    return;
  }
  endpoint_->post([this, channel_id, reason] {
    Channel* c = channel(channel_id);
    if (c == nullptr) {
      return;
    }
    const std::string why = "stopped answering (" + reason + ")";
    if (!c->advertised) {
      // Withdrawn for silence already: the verdict says why.
      c->away_status = awayStatus(*c, why);
      broadcast(c->away_status);
    } else if (Clock::now() - c->last_frame > options_.silence / 2) {
      withdraw(*c, why);
    } else {
      // Its revolutions still arrive: the channel stays.
      c->unanswered_status = foxglove::statusJson(
          foxglove::StatusLevel::kWarning,
          "lidar " + c->device_name + ": " + why + " while its revolutions still arrive",
          unansweredStatusIdOf(c->id));
      broadcast(c->unanswered_status);
    }
  });
}

void FoxgloveServer::reportReachable(uint32_t channel_id) {
  if (!running_) {
    return;
  }
  endpoint_->post([this, channel_id] {
    Channel* c = channel(channel_id);
    // An empty string means no warning is outstanding, so repeated reports of a healthy lidar send
    // nothing.
    if (c == nullptr || c->unanswered_status.empty()) {
      return;
    }
    c->unanswered_status.clear();
    broadcast(foxglove::removeStatusJson({unansweredStatusIdOf(c->id)}));
  });
}
foxglove::ChannelAdvertisement FoxgloveServer::advertisement(const Channel& channel) const {
  return {channel.id,
          channel.topic,
          tavi_lidar::kPointCloudMessageEncoding,
          tavi_lidar::kPointCloudSchemaName,
          tavi_lidar::kPointCloudSchemaEncoding,
          schema_base64_};
}

foxglove::ChannelAdvertisement FoxgloveServer::transformsAdvertisement() const {
  // Encoded on the first call and then reused, since the schema does not change.
  static const std::string schema = foxglove::base64(tavi_lidar::frameTransformsSchemaData());
  return {transforms_channel_,
          tavi_lidar::kTransformsTopic,
          tavi_lidar::kPointCloudMessageEncoding,
          tavi_lidar::kFrameTransformsSchemaName,
          tavi_lidar::kPointCloudSchemaEncoding,
          schema};
}

// Builds header and message in one buffer, as deliver() does, and stamps both with the same time.
// The header has room for 13 bytes, and the message starts right after it.
void FoxgloveServer::sendTransforms(ConnectionId id, uint32_t subscription) {
  const int64_t now = systemNowNs();
  const std::string message = tavi_lidar::serializeFrameTransforms(transforms_, now);
  std::string frame(foxglove::kMessageDataHeaderSize + message.size(), '\0');
  auto* header = reinterpret_cast<uint8_t*>(frame.data());
  foxglove::writeMessageDataHeader(header, subscription, static_cast<uint64_t>(now));
  std::copy(message.begin(), message.end(), frame.begin() + foxglove::kMessageDataHeaderSize);
  if (endpoint_->sendBinary(id, frame.data(), frame.size())) {
    ++messages_sent_;
  }
}

// Maps an id to its lidar channel, or to null. Id 0 is ruled out before the subtraction, which
// would wrap, and the "/tf" id lies past the end, so callers must handle that channel themselves.
FoxgloveServer::Channel* FoxgloveServer::channel(uint32_t id) {
  return id >= 1 && id <= channels_.size() ? channels_[id - 1].get() : nullptr;
}

void FoxgloveServer::drain() {
  for (const HandedFrame& handed : handoff_.takeAll()) {
    if (Channel* c = channel(handed.channel_id)) {
      deliver(*c, handed);
    }
  }
}

// Converts one revolution at most once and sends it to each subscriber that keeps up. A frame
// counts as a sign of life first, before any early return, so a lidar nobody watches is not
// withdrawn for silence.
void FoxgloveServer::deliver(Channel& channel, const HandedFrame& handed) {
  channel.last_frame = Clock::now();
  // Withdrawing removed the subscriptions to this channel, so the frame that brings it back
  // normally finds no targets. Clients have to subscribe again after the new advertise.
  if (!channel.advertised) {
    readvertise(channel);
  }
  struct Target {
    ConnectionId id;
    Client* client;
    std::vector<uint32_t> subscriptions;
  };
  std::vector<Target> targets;
  for (auto& [id, client] : clients_) {
    Target target{id, &client, {}};
    for (const auto& [subscription, channel_id] : client.subscriptions) {
      if (channel_id == channel.id) {
        target.subscriptions.push_back(subscription);
      }
    }
    if (!target.subscriptions.empty()) {
      targets.push_back(std::move(target));
    }
  }
  if (targets.empty()) {
    return;  // nobody looks: no conversion
  }
  const auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(handed.frame);
  // Other kinds of frame have no cloud to send, though they have already refreshed the channel
  // above.
  if (!scan) {
    return;
  }
  const std::string message = tavi_lidar::serializePointCloudMessage(
      scan->toScan(), handed.receive_time_ns, channel.frame_id);
  std::string frame(foxglove::kMessageDataHeaderSize + message.size(), '\0');
  auto* header = reinterpret_cast<uint8_t*>(frame.data());
  // Subscription id 0 is a placeholder. patchSubscriptionId() overwrites those four bytes before
  // each send, so the large message is not built again per client.
  foxglove::writeMessageDataHeader(header, 0, static_cast<uint64_t>(handed.receive_time_ns));
  std::copy(message.begin(), message.end(), frame.begin() + foxglove::kMessageDataHeaderSize);

  for (auto& target : targets) {
    // A client with this much still queued is behind: it skips this
    // revolution rather than queueing it.
    if (endpoint_->bufferedBytes(target.id) > options_.client_backlog_bytes) {
      // Counts one per subscription, which is one per client here, as subscribe() allows a channel
      // once per client.
      target.client->skipped += target.subscriptions.size();
      skipped_ += target.subscriptions.size();
      continue;
    }
    for (const uint32_t subscription : target.subscriptions) {
      foxglove::patchSubscriptionId(header, subscription);
      if (endpoint_->sendBinary(target.id, frame.data(), frame.size())) {
        ++target.client->sent;
        ++messages_sent_;
        target.client->last_activity = Clock::now();
      }
    }
    // Measured after the sends, so the peak includes this revolution.
    raise(max_backlog_bytes_, endpoint_->bufferedBytes(target.id));
  }
}

void FoxgloveServer::watchSilence() {
  const auto now = Clock::now();
  for (auto& channel : channels_) {
    // Testing `advertised` makes a withdrawal happen once, not at every check while the lidar
    // stays away.
    if (channel->advertised && now - channel->last_frame > options_.silence) {
      withdraw(*channel, "no revolution for " + seconds(options_.silence));
    }
  }
}

// Drops the channel's subscriptions, then tells the clients. The stored status is kept for clients
// that connect while the lidar is away; clientOpened() sends it to them.
void FoxgloveServer::withdraw(Channel& channel, const std::string& why) {
  channel.advertised = false;
  ++withdrawals_;
  for (auto& [id, client] : clients_) {
    // Without this, the old entry would still occupy the channel, and a client subscribing after
    // the return would be told it is subscribed already.
    std::erase_if(client.subscriptions,
                  [&](const auto& entry) { return entry.second == channel.id; });
  }
  channel.away_status = awayStatus(channel, why);
  broadcast(foxglove::unadvertiseJson({channel.id}));
  broadcast(channel.away_status);
}

std::string FoxgloveServer::awayStatus(const Channel& channel, const std::string& why) const {
  return foxglove::statusJson(foxglove::StatusLevel::kWarning,
                              "lidar " + channel.device_name + ": " + why + "; channel " +
                                  channel.topic + " withdrawn until its revolutions return",
                              statusIdOf(channel.id));
}

// Undoes withdraw() on the client's side: the away status is removed by its id, then the channel
// is advertised under its old id. The closing info status has no id, so no later removeStatus
// refers to it.
void FoxgloveServer::readvertise(Channel& channel) {
  channel.advertised = true;
  channel.away_status.clear();
  broadcast(foxglove::removeStatusJson({statusIdOf(channel.id)}));
  broadcast(foxglove::advertiseJson({advertisement(channel)}));
  broadcast(foxglove::statusJson(foxglove::StatusLevel::kInfo, "lidar " + channel.device_name +
                                                                   ": revolutions again; channel " +
                                                                   channel.topic + " advertised"));
}

// Sends a control message to each client. A client erased while the loop runs would invalidate an
// iterator into clients_, hence the copied ids.
void FoxgloveServer::broadcast(const std::string& text) {
  // The ids first: sending may let a client go.
  std::vector<ConnectionId> ids;
  for (const auto& entry : clients_) {
    ids.push_back(entry.first);
  }
  for (const ConnectionId id : ids) {
    sendControl(id, text);
  }
}

// Registers the client, then sends serverInfo, one advertise holding the available channels, and a
// status for each lidar that is away. Withdrawn channels are left out of the advertise, matching
// what subscribe() accepts.
void FoxgloveServer::clientOpened(ConnectionId id) {
  Client fresh;
  fresh.last_activity = Clock::now();
  clients_[id] = std::move(fresh);
  ++clients_served_;
  clients_open_ = clients_.size();
  endpoint_->sendText(id, foxglove::serverInfoJson(options_.name, session_id_));
  std::vector<foxglove::ChannelAdvertisement> advertised;
  for (const auto& channel : channels_) {
    if (channel->advertised) {
      advertised.push_back(advertisement(*channel));
    }
  }
  if (transforms_channel_ != 0) {
    advertised.push_back(transformsAdvertisement());
  }
  endpoint_->sendText(id, foxglove::advertiseJson(advertised));
  for (const auto& channel : channels_) {
    if (!channel->advertised) {
      endpoint_->sendText(id, channel->away_status);
    }
  }
}

void FoxgloveServer::clientClosed(ConnectionId id) {
  clients_.erase(id);
  clients_open_ = clients_.size();
}

// Compares the queue with four times the backlog bound: at the default 256 KiB, a client with more
// than 1 MiB waiting is closed with code 1008 and does not get this message.
void FoxgloveServer::sendControl(ConnectionId id, const std::string& text) {
  // Channel changes keep the client's view right, so they are never skipped;
  // a client so far behind that they would pile up is let go instead.
  if (endpoint_->bufferedBytes(id) > kControlBacklogFactor * options_.client_backlog_bytes) {
    ++clients_let_go_;
    endpoint_->close(id, kClosePolicy, "too far behind");
    return;
  }
  endpoint_->sendText(id, text);
}

void FoxgloveServer::sendStatus(ConnectionId id, int level, const std::string& message) {
  // Answers to a client's own requests: one that sends requests but reads
  // nothing gets no more of them once it is behind.
  if (endpoint_->bufferedBytes(id) > options_.client_backlog_bytes) {
    ++replies_skipped_;
    return;
  }
  endpoint_->sendText(id, foxglove::statusJson(static_cast<foxglove::StatusLevel>(level), message));
}

// Checks the request step by step and records it only when all checks pass; each refusal is
// answered with a status and leaves the client's subscriptions unchanged.
void FoxgloveServer::subscribe(ConnectionId id, Client& client, uint32_t subscription,
                               uint32_t channel_id) {
  const Channel* c = channel(channel_id);
  // The test for 0 matters when no transforms are set: transforms_channel_ is then 0 too, and a
  // request for channel 0 would otherwise count as a valid "/tf" subscription.
  const bool transforms = channel_id != 0 && channel_id == transforms_channel_;
  if (!transforms && (c == nullptr || !c->advertised)) {
    sendStatus(id, 1,
               "subscription " + std::to_string(subscription) + ": no channel " +
                   std::to_string(channel_id) + " is advertised");
    return;
  }
  // Ids are chosen by the client. Overwriting an entry would silently redirect a subscription it
  // still uses.
  if (client.subscriptions.count(subscription) != 0) {
    sendStatus(id, 1, "subscription id " + std::to_string(subscription) + " is already in use");
    return;
  }
  for (const auto& [other, subscribed] : client.subscriptions) {
    if (subscribed == channel_id) {
      // One subscription per channel and client, as the protocol has it:
      // a second would send every revolution twice.
      sendStatus(id, 1,
                 "subscription " + std::to_string(subscription) + ": channel " +
                     std::to_string(channel_id) + " is subscribed already (subscription " +
                     std::to_string(other) + ")");
      return;
    }
  }
  // Tested before inserting, so with a limit of 64 the 65th subscription is refused.
  if (client.subscriptions.size() >= options_.max_subscriptions) {
    sendStatus(
        id, 2,
        "at most " + std::to_string(options_.max_subscriptions) + " subscriptions per client");
    return;
  }
  client.subscriptions[subscription] = channel_id;
  // The transforms go out once per subscription, here. Ending it and subscribing again brings them
  // anew.
  if (transforms) {
    sendTransforms(id, subscription);
  }
}

// Parses one request and acts on it by type. The entries of a list are handled one by one, so a
// refused one does not undo or stop the others.
void FoxgloveServer::clientText(ConnectionId id, const std::string& text) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) {
    return;
  }
  Client& client = it->second;
  // Set before parsing, so even an unreadable request counts as activity for makeRoom().
  client.last_activity = Clock::now();
  std::visit(
      [&](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, foxglove::SubscribeRequest>) {
          for (const auto& s : request.subscriptions) {
            subscribe(id, client, s.id, s.channel_id);
          }
        } else if constexpr (std::is_same_v<T, foxglove::UnsubscribeRequest>) {
          for (const uint32_t s : request.subscription_ids) {
            if (client.subscriptions.erase(s) == 0) {
              sendStatus(id, 1, "no subscription " + std::to_string(s) + " to end");
            }
          }
        } else if constexpr (std::is_same_v<T, foxglove::OtherRequest>) {
          sendStatus(id, 2, "operation \"" + request.op + "\" is not offered by this server");
        } else {
          sendStatus(id, 2, "cannot read the request: " + request.reason);
        }
      },
      foxglove::parseClientRequest(text));
}

// Picks the client that has been inactive longest among those allowed to go, or nobody. With the
// default limits, one without subscriptions qualifies after 5 s and a subscribed one after 30 s:
// of a subscribed client idle for 20 s and an unsubscribed one idle for 6 s, the second is chosen.
// It only sends the farewell status and returns the id.
std::optional<ConnectionId> FoxgloveServer::makeRoom() {
  const auto now = Clock::now();
  std::optional<ConnectionId> victim;
  // Starts at the latest possible time, so the first candidate always replaces it.
  Clock::time_point oldest = Clock::time_point::max();
  const char* why = "";
  for (const auto& [id, client] : clients_) {
    const auto idle = now - client.last_activity;
    const bool unsubscribed = client.subscriptions.empty() && idle >= options_.subscribe_grace;
    if ((unsubscribed || idle >= options_.idle_limit) && client.last_activity < oldest) {
      oldest = client.last_activity;
      victim = id;
      why = unsubscribed ? "no subscription" : "nothing sent or received";
    }
  }
  if (victim) {
    ++clients_evicted_;
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest);
    endpoint_->sendText(*victim, foxglove::statusJson(foxglove::StatusLevel::kWarning,
                                                      std::string("closing to make room for a "
                                                                  "new client: ") +
                                                          why + " for " + seconds(idle)));
  }
  return victim;
}

// An empty result lets the handshake go on; otherwise the refusal carries status 403 and a text
// naming the addresses that work.
std::optional<Refusal> FoxgloveServer::checkHost(const std::string& host) const {
  if (hostAllowed(host, options_.bind_address, port_)) {
    return std::nullopt;
  }
  const std::string port = std::to_string(port_);
  const std::string address =
      isWildcard(options_.bind_address) ? "an address of this machine" : options_.bind_address;
  return Refusal{403, "tavi-lidar serve answers requests for " + address + ":" + port +
                          " or localhost:" + port + " only"};
}

// Loads the figures one after another, not as one snapshot, so related counts may be slightly out
// of step while the server runs.
FoxgloveServerCounters FoxgloveServer::counters() const {
  FoxgloveServerCounters c;
  c.clients_open = clients_open_.load();
  c.clients_served = clients_served_.load();
  c.revolutions = revolutions_.load();
  c.handoff_dropped = handoff_.dropped();
  c.messages_sent = messages_sent_.load();
  c.skipped = skipped_.load();
  c.withdrawals = withdrawals_.load();
  c.max_backlog_bytes = max_backlog_bytes_.load();
  c.replies_skipped = replies_skipped_.load();
  c.clients_let_go = clients_let_go_.load();
  c.connections = endpoint_->counters();
  // Taken from the copy fetched just above, so this figure agrees with `connections`.
  c.clients_over_budget = c.connections.closed_over_budget;
  c.clients_evicted = clients_evicted_.load();
  c.max_held_bytes = c.connections.max_held_bytes;
  return c;
}

// Runs `question` as a task on the server's thread and waits up to two seconds for the answer. A
// stopped server and a late answer both give an empty result.
template <typename T>
std::optional<T> FoxgloveServer::askServerThread(std::function<T()> question) {
  if (!running_) {
    return std::nullopt;
  }
  // Shared with the posted task, because the caller may give up waiting and return before the task
  // sets the value.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  endpoint_->post([promise, question = std::move(question)] { promise->set_value(question()); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    return std::nullopt;
  }
  return future.get();
}

// Asked on the server's thread because clients_ has no lock. An empty list can mean no clients, a
// stopped server or no answer in time.
std::vector<FoxgloveClientFigures> FoxgloveServer::clientFigures() {
  return askServerThread<std::vector<FoxgloveClientFigures>>([this] {
           std::vector<FoxgloveClientFigures> figures;
           for (const auto& [id, client] : clients_) {
             figures.push_back({id, client.subscriptions.size(), client.sent, client.skipped,
                                endpoint_->bufferedBytes(id), endpoint_->heldBytes(id)});
           }
           return figures;
         })
      .value_or(std::vector<FoxgloveClientFigures>{});
}

// The clock used here measures the thread that reads it, so the reading has to take place on the
// server's thread and not in the caller.
std::chrono::nanoseconds FoxgloveServer::threadCpuTime() {
  return askServerThread<std::chrono::nanoseconds>([] {
           timespec now{};
           ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
           return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
         })
      .value_or(std::chrono::nanoseconds(0));
}

}  // namespace tavi_cli
