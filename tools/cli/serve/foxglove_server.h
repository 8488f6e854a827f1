#pragma once

// FoxgloveServer: live point clouds for Foxglove over its WebSocket protocol
// (subprotocol foxglove.websocket.v1). One channel per lidar, topic
// "/<device name>/points", encoding protobuf, schema foxglove.PointCloud, in
// the lidar's frame with an identity pose (tavi_lidar/robot_frames.h,
// tavi_lidar/point_cloud_message.h). With transforms (setTransforms), one
// more channel "/tf" of foxglove.FrameTransforms: each subscription to it
// gets the transforms once, at once (they never change while serving).
//
// What a client gets: serverInfo and an advertise of the channels on
// connect; for each of its subscriptions one binary message-data frame per
// revolution (opcode 0x01, subscription id, receive time in ns, message);
// unadvertise and a warning status when a lidar has sent no revolution for
// `silence` or its heartbeat reports it unreachable (see
// reportUnreachable), and advertise (same
// channel id) and an info status when its revolutions come back. A client
// connecting meanwhile gets the status of each lidar that is away.
//
// Threads. publish() runs on a device's transport thread: it only moves the
// frame into a small bounded hand-off (full: the oldest frame is dropped and
// counted) and wakes the server's thread, which does everything else:
// conversion and serialisation (once per revolution, only when someone
// subscribes), and the socket work of every client. Nothing a client does
// reaches the transport thread.
//
// Flow control. Before each frame the server looks at what is still queued
// for that client; above `client_backlog_bytes` the client skips this
// revolution (counted) instead of queueing it. A slow or stalled client
// therefore holds at most about twice the bound in this process (what is
// queued, plus the write in flight), `send_buffer` in the kernel, and never
// delays the device or another client. Status answers to a client's own
// requests are skipped the same way; channel changes (advertise,
// unadvertise, their statuses) are never skipped, and a client whose queue
// they would take past four times the bound is closed (1008).
//
// Host check: a handshake whose Host is not 127.0.0.1:port, localhost:port
// or the bind address with the port gets 403 (a page elsewhere reaching in
// through a name that resolves to this machine: DNS rebinding); with a
// wildcard bind address any IPv4 literal with the port is accepted, names
// other than localhost never.

#include <tavi_lidar/frame.h>
#include <tavi_lidar/robot_frames.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/foxglove_protocol.h"
#include "serve/frame_handoff.h"
#include "serve/websocket_endpoint.h"

namespace tavi_cli {

struct FoxgloveServerOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 8765;             // 0 picks a free port
  std::string name = "tavi-lidar";  // serverInfo name
  size_t max_clients = 16;
  size_t max_pending = 32;  // connections before their handshake
  std::chrono::milliseconds handshake_time{3000};
  size_t client_backlog_bytes = 256 * 1024;  // about four 3600-point revolutions
  int send_buffer = 1024 * 1024;             // kernel send buffer per client
  size_t handoff_capacity = 32;              // frames between transport and server thread
  size_t max_subscriptions = 64;             // per client
  // A lidar without a revolution for this long is withdrawn (unadvertised).
  std::chrono::milliseconds silence{2000};
  // Most bytes held for one client; 0: 4 * client_backlog_bytes + 256 KiB.
  size_t client_budget_bytes = 0;
  // When slots run short, a client without a subscription after this long
  // may be closed for a newcomer...
  std::chrono::milliseconds subscribe_grace{5000};
  // ...and so may one that has neither sent nor been sent anything for this long.
  std::chrono::milliseconds idle_limit{30000};
};

struct FoxgloveServerCounters {
  uint64_t clients_open = 0;
  uint64_t clients_served = 0;       // ever opened
  uint64_t revolutions = 0;          // handed over by the devices
  uint64_t handoff_dropped = 0;      // dropped in the hand-off: the server thread fell behind
  uint64_t messages_sent = 0;        // message-data frames, summed over subscriptions
  uint64_t skipped = 0;              // revolutions skipped by clients that fell behind
  uint64_t withdrawals = 0;          // channels unadvertised
  uint64_t max_backlog_bytes = 0;    // most bytes ever queued for one client
  uint64_t replies_skipped = 0;      // status answers not sent to a client that was behind
  uint64_t clients_let_go = 0;       // closed: too far behind for the channel changes
  uint64_t clients_over_budget = 0;  // closed: past client_budget_bytes
  uint64_t clients_evicted = 0;      // closed to make room for a newcomer
  uint64_t max_held_bytes = 0;       // most bytes ever held for one client (at a check)
  WebSocketCounters connections;
};

// Per client, for the status line and the tests.
struct FoxgloveClientFigures {
  ConnectionId id = 0;
  size_t subscriptions = 0;
  uint64_t sent = 0;
  uint64_t skipped = 0;
  size_t backlog_bytes = 0;
  size_t held_bytes = 0;  // everything held for the client (see client_budget_bytes)
};

class FoxgloveServer {
 public:
  explicit FoxgloveServer(FoxgloveServerOptions options = {});
  ~FoxgloveServer();
  FoxgloveServer(const FoxgloveServer&) = delete;
  FoxgloveServer& operator=(const FoxgloveServer&) = delete;

  // Before start(): a channel for the lidar named `device_name`; returns its
  // id (1, 2, ... in the order of the calls).
  // Its clouds are in the frame `frame_id` (empty: the device name).
  uint32_t addChannel(const std::string& device_name, const std::string& frame_id = {});
  // Before start(): the transforms served on "/tf" (none: no such channel).
  // Its channel id comes after every lidar's.
  void setTransforms(std::vector<tavi_lidar::FrameTransform> transforms);
  // The id of the "/tf" channel; 0 without transforms (or before start()).
  uint32_t transformsChannel() const { return transforms_channel_; }

  // Binds and starts the server's thread; returns the port. Throws
  // std::runtime_error when the address cannot be bound. A server runs
  // once: after stop() it is done.
  uint16_t start();
  // Closes every client and joins the thread.
  void stop();
  uint16_t port() const { return port_; }
  std::string url() const;

  // Any thread (a frame observer): hands the revolution to the server.
  void publish(uint32_t channel_id, std::shared_ptr<tavi_lidar::Frame> frame);
  // Any thread (a connection callback): the lidar's heartbeat found it
  // unreachable. Its channel is withdrawn with a status giving `reason`
  // (or, when it was withdrawn for silence already, that status is sent
  // anew with the reason); while its revolutions still arrive, the channel
  // stays and only a warning status goes out.
  void reportUnreachable(uint32_t channel_id, const std::string& reason);
  // The heartbeat of the channel's lidar says it answers again: the warning
  // reportUnreachable sent while revolutions still arrived is removed
  // (removeStatus). Any thread.
  void reportReachable(uint32_t channel_id);

  FoxgloveServerCounters counters() const;
  // Queried on the server's thread (not to be called from it); empty when
  // it is not running.
  std::vector<FoxgloveClientFigures> clientFigures();
  // CPU time the server's thread has used so far (for the benchmark); 0
  // when it is not running.
  std::chrono::nanoseconds threadCpuTime();

 private:
  struct Channel;
  struct Client;

  void drain();
  void deliver(Channel& channel, const HandedFrame& handed);
  void watchSilence();
  void withdraw(Channel& channel, const std::string& why);
  void readvertise(Channel& channel);
  std::string awayStatus(const Channel& channel, const std::string& why) const;
  void broadcast(const std::string& text);
  void clientOpened(ConnectionId id);
  void clientClosed(ConnectionId id);
  void clientText(ConnectionId id, const std::string& text);
  std::optional<ConnectionId> makeRoom();
  void subscribe(ConnectionId id, Client& client, uint32_t subscription, uint32_t channel);
  void sendControl(ConnectionId id, const std::string& text);
  void sendStatus(ConnectionId id, int level, const std::string& message);
  std::optional<Refusal> checkHost(const std::string& host) const;
  Channel* channel(uint32_t id);
  foxglove::ChannelAdvertisement advertisement(const Channel& channel) const;
  foxglove::ChannelAdvertisement transformsAdvertisement() const;
  void sendTransforms(ConnectionId id, uint32_t subscription);
  template <typename T>
  std::optional<T> askServerThread(std::function<T()> question);

  const FoxgloveServerOptions options_;
  const std::string schema_base64_;
  std::unique_ptr<WebSocketEndpoint> endpoint_;
  FrameHandoff handoff_;
  std::atomic<bool> running_{false};
  uint16_t port_ = 0;
  std::string session_id_;

  // Server thread only (channels_ is fixed before start()).
  std::vector<std::unique_ptr<Channel>> channels_;
  std::vector<tavi_lidar::FrameTransform> transforms_;  // fixed before start()
  uint32_t transforms_channel_ = 0;
  std::map<ConnectionId, Client> clients_;

  std::atomic<uint64_t> clients_served_{0};
  std::atomic<uint64_t> clients_open_{0};
  std::atomic<uint64_t> revolutions_{0};
  std::atomic<uint64_t> messages_sent_{0};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> withdrawals_{0};
  std::atomic<uint64_t> max_backlog_bytes_{0};
  std::atomic<uint64_t> replies_skipped_{0};
  std::atomic<uint64_t> clients_let_go_{0};
  std::atomic<uint64_t> clients_evicted_{0};
};

// Whether a handshake naming `host` (the Host header) may reach a server
// bound to `bind_address`:`port` (see FoxgloveServer).
bool hostAllowed(const std::string& host, const std::string& bind_address, uint16_t port);

}  // namespace tavi_cli
