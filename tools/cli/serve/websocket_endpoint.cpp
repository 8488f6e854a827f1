// Built as C++17: websocketpp 0.8 does not compile as C++20.
#include "websocket_endpoint.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace tavi_cli {

namespace {

// What the messages of one connection hold, kept up to date by the messages
// themselves: each adds its charge when made and takes it back when freed,
// wherever it is then (queued, in flight, being read).
struct Ledger {
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> messages{0};
};

// The smallest payload a message is charged for: control frames (pongs,
// close) carry up to 125 bytes that are set after the message is made.
constexpr size_t kSmallPayload = 128;

// Frees a message and takes its charge off its connection's ledger.
struct ChargedRelease {
  std::shared_ptr<Ledger> ledger;
  size_t charge = 0;
  template <typename Message>
  void operator()(Message* message) const {
    ledger->bytes -= charge;
    --ledger->messages;
    delete message;
  }
};

// websocketpp's per-connection message manager (one new message per
// request), with every message charged to the connection's ledger.
template <typename Message>
class ChargingMessageManager
    : public std::enable_shared_from_this<ChargingMessageManager<Message>> {
 public:
  using ptr = std::shared_ptr<ChargingMessageManager>;
  using weak_ptr = std::weak_ptr<ChargingMessageManager>;
  using message_ptr = typename Message::ptr;

  message_ptr get_message() { return charged(new Message(this->shared_from_this()), 0); }
  message_ptr get_message(websocketpp::frame::opcode::value op, size_t size) {
    return charged(new Message(this->shared_from_this(), op, size), size);
  }
  bool recycle(Message*) { return false; }

 private:
  message_ptr charged(Message* message, size_t reserved) {
    // The message, its shared state and the allocator's share of both.
    const size_t charge = sizeof(Message) + 64 + std::max(reserved, kSmallPayload);
    ledger_->bytes += charge;
    ++ledger_->messages;
    return message_ptr(message, ChargedRelease{ledger_, charge});
  }

  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

// The asio server configuration with charged messages.
struct ChargedConfig : websocketpp::config::asio {
  using type = ChargedConfig;
  using message_type = websocketpp::message_buffer::message<ChargingMessageManager>;
  using con_msg_manager_type = ChargingMessageManager<message_type>;
  using endpoint_msg_manager_type =
      websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

using Server = websocketpp::server<ChargedConfig>;
using Handle = websocketpp::connection_hdl;

// The ledger of a connection's messages: found through the release of a
// message it makes.
std::shared_ptr<Ledger> ledgerOf(const Server::connection_ptr& con) {
  const auto probe = con->get_message(websocketpp::frame::opcode::text, 0);
  const auto* release = probe ? std::get_deleter<ChargedRelease>(probe) : nullptr;
  return release != nullptr ? release->ledger : std::make_shared<Ledger>();
}

// Close code of a connection closed to make room (RFC 6455: try again later).
constexpr uint16_t kCloseTryAgain = 1013;
// Close code of a connection past its budget (policy violation).
constexpr uint16_t kClosePolicy = 1008;

// How long stop() lets connections finish their closing handshakes.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// Most a closing handshake may take before the connection is dropped.
constexpr long kCloseHandshakeMs = 1000;
// Room in the kernel's queue of connections not yet accepted.
constexpr int kListenBacklog = 64;

}  // namespace

class WebSocketEndpoint::Impl {
 public:
  Impl(WebSocketEndpointOptions options, WebSocketHandlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)) {}

  uint16_t start();
  void stop();
  void post(std::function<void()> task);
  void every(std::chrono::milliseconds period, std::function<void()> task);
  bool send(ConnectionId id, const void* data, size_t size, websocketpp::frame::opcode::value op);
  size_t bufferedBytes(ConnectionId id) const;
  size_t heldBytes(ConnectionId id) const;
  void close(ConnectionId id, uint16_t code, const std::string& reason);
  size_t openConnections() const { return by_id_.size(); }
  WebSocketCounters counters() const;

 private:
  Server::connection_ptr connection(ConnectionId id) const;
  void accepted(Handle handle);
  bool validate(Handle handle);
  void opened(Handle handle);
  void closed(Handle handle);
  void failed(Handle handle);
  void message(Handle handle, Server::message_ptr message);
  void answerHttp(Handle handle);
  void arm(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period,
           std::shared_ptr<std::function<void()>> task);
  bool ping(Handle handle);
  bool withinBudget(ConnectionId id, size_t more);
  void closeOverBudget(ConnectionId id);
  bool makeRoom();
  void closeEverything();
  void forget(Handle handle);

  const WebSocketEndpointOptions options_;
  const WebSocketHandlers handlers_;
  // mutable: websocketpp's handle look-up is not const.
  mutable Server server_;
  std::thread thread_;
  // Read and written by start() and stop() on the caller's thread, never by the endpoint thread.
  bool running_ = false;

  // Endpoint thread only.
  std::deque<Handle> pending_;  // before the handshake, oldest first
  std::map<ConnectionId, Handle> by_id_;
  std::map<Handle, ConnectionId, std::owner_less<Handle>> ids_;
  std::map<ConnectionId, std::shared_ptr<Ledger>> ledgers_;
  ConnectionId next_id_ = 1;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  // A plain bool is enough: it is set and read on the endpoint thread alone.
  bool stopping_ = false;
  std::unique_ptr<asio::steady_timer> stop_timer_;

  std::atomic<uint64_t> refused_host_{0};
  std::atomic<uint64_t> refused_subprotocol_{0};
  std::atomic<uint64_t> refused_full_{0};
  std::atomic<uint64_t> evicted_pending_{0};
  std::atomic<uint64_t> failed_handshakes_{0};
  std::atomic<uint64_t> binary_ignored_{0};
  std::atomic<uint64_t> closed_over_budget_{0};
  std::atomic<uint64_t> closed_for_room_{0};
  std::atomic<uint64_t> max_held_bytes_{0};
};

uint16_t WebSocketEndpoint::Impl::start() {
  if (running_) {
    return 0;
  }
  server_.clear_access_channels(websocketpp::log::alevel::all);
  server_.clear_error_channels(websocketpp::log::elevel::all);
  server_.init_asio();
  server_.set_reuse_addr(true);
  server_.set_listen_backlog(kListenBacklog);
  server_.set_open_handshake_timeout(static_cast<long>(options_.handshake_time.count()));
  server_.set_close_handshake_timeout(kCloseHandshakeMs);
  server_.set_max_message_size(options_.max_message_bytes);
  server_.set_max_http_body_size(options_.max_message_bytes);
  server_.set_tcp_pre_init_handler([this](Handle h) { accepted(h); });
  server_.set_validate_handler([this](Handle h) { return validate(h); });
  server_.set_open_handler([this](Handle h) { opened(h); });
  server_.set_close_handler([this](Handle h) { closed(h); });
  server_.set_fail_handler([this](Handle h) { failed(h); });
  server_.set_http_handler([this](Handle h) { answerHttp(h); });
  server_.set_message_handler([this](Handle h, Server::message_ptr m) { message(h, m); });
  server_.set_ping_handler([this](Handle h, const std::string&) { return ping(h); });

  asio::error_code address_error;
  const auto address = asio::ip::make_address(options_.bind_address, address_error);
  if (address_error) {
    throw std::runtime_error("not an IP address: " + options_.bind_address);
  }
  const std::string where = options_.bind_address + ":" + std::to_string(options_.port);
  websocketpp::lib::error_code error;
  server_.listen(asio::ip::tcp::endpoint(address, options_.port), error);
  if (!error) {
    server_.start_accept(error);
  }
  if (error) {
    throw std::runtime_error("cannot listen on " + where + " (" + error.message() +
                             "; is the port in use?)");
  }
  asio::error_code local_error;
  const uint16_t port = server_.get_local_endpoint(local_error).port();
  running_ = true;
  thread_ = std::thread([this] {
    // A handler's exception must not end the thread that every client
    // depends on: report it and go on.
    for (;;) {
      try {
        server_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavi-lidar serve: WebSocket thread: %s\n", e.what());
      }
    }
  });
  return port;
}

// Must be called from another thread than the endpoint's, since join() waits for that thread to
// finish. The closing itself is posted because the tables and sockets belong to the endpoint
// thread.
void WebSocketEndpoint::Impl::stop() {
  if (!running_) {
    return;
  }
  asio::post(server_.get_io_service(), [this] { closeEverything(); });
  thread_.join();
  running_ = false;
}

void WebSocketEndpoint::Impl::closeEverything() {
  // Set before anything is closed: from here on posted tasks are dropped, timers do not re-arm and
  // opened() turns newcomers away.
  stopping_ = true;
  websocketpp::lib::error_code ignored;
  server_.stop_listening(ignored);
  for (auto& timer : timers_) {
    timer->cancel();
  }
  timers_.clear();
  // With no open client there is no closing handshake to wait for, so the loop stops at once.
  if (by_id_.empty()) {
    server_.stop();
    return;
  }
  // A copy: a close may end its connection (and its map entry) at once.
  std::vector<Handle> open;
  for (const auto& entry : by_id_) {
    open.push_back(entry.second);
  }
  for (const auto& handle : open) {
    server_.close(handle, websocketpp::close::status::going_away, "server stopping", ignored);
  }
  // These have no WebSocket session yet and cannot be sent a closing frame, so their sockets are
  // closed directly.
  for (const auto& handle : pending_) {
    if (auto con = server_.get_con_from_hdl(handle, ignored)) {
      asio::error_code closing;
      con->get_raw_socket().close(closing);
    }
  }
  // Whatever has not closed by then (a client that reads nothing cannot
  // take the closing frame) is cut off with the loop; the timer is cancelled
  // (and the loop stopped at once) when the last one has closed.
  stop_timer_ = std::make_unique<asio::steady_timer>(server_.get_io_service(), kStopGrace);
  // The error code is ignored on purpose: expiry and cancellation both end in server_.stop(), so
  // cancelling the timer means stopping now.
  stop_timer_->async_wait([this](const asio::error_code&) { server_.stop(); });
  // The closes above may already have emptied the table, at a time when closed() found no
  // stop_timer_ to cancel.
  if (by_id_.empty()) {
    stop_timer_->cancel();
  }
}

// Needs start() first, because init_asio() creates the io_service used here. stopping_ is tested
// when the task runs, not when it is posted, so a task queued just before the shutdown is dropped
// too.
void WebSocketEndpoint::Impl::post(std::function<void()> task) {
  asio::post(server_.get_io_service(), [this, task = std::move(task)] {
    if (!stopping_) {
      task();
    }
  });
}

// The timer is created inside a posted task because timers_ belongs to the endpoint thread. The
// first run comes one period after that, not at once.
void WebSocketEndpoint::Impl::every(std::chrono::milliseconds period, std::function<void()> task) {
  auto shared_task = std::make_shared<std::function<void()>>(std::move(task));
  post([this, period, shared_task] {
    auto timer = std::make_shared<asio::steady_timer>(server_.get_io_service());
    timers_.push_back(timer);
    arm(timer, period, shared_task);
  });
}

// Waits one period, runs the task, then arms itself again. The next wait starts after the task has
// returned, so runs never overlap and the spacing is period plus run time: 500 ms with a 20 ms
// task gives a start about every 520 ms. The lambda holds the timer, which keeps it alive after
// timers_ is cleared.
void WebSocketEndpoint::Impl::arm(std::shared_ptr<asio::steady_timer> timer,
                                  std::chrono::milliseconds period,
                                  std::shared_ptr<std::function<void()>> task) {
  timer->expires_after(period);
  timer->async_wait([this, timer, period, task](const asio::error_code& error) {
    // cancel() cannot recall a wait that has already expired and is queued with no error; the
    // stopping_ test catches that one.
    if (error || stopping_) {
      return;
    }
    (*task)();
    arm(timer, period, task);
  });
}

// Null when the id was never given out, has been closed, or its connection object is gone; callers
// treat these cases alike.
Server::connection_ptr WebSocketEndpoint::Impl::connection(ConnectionId id) const {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    return nullptr;
  }
  websocketpp::lib::error_code error;
  auto con = server_.get_con_from_hdl(it->second, error);
  return error ? nullptr : con;
}

bool WebSocketEndpoint::Impl::send(ConnectionId id, const void* data, size_t size,
                                   websocketpp::frame::opcode::value op) {
  const auto con = connection(id);
  if (!con) {
    return false;
  }
  if (!withinBudget(id, size)) {
    closeOverBudget(id);
    return false;
  }
  return !con->send(data, size, op);
}

size_t WebSocketEndpoint::Impl::heldBytes(ConnectionId id) const {
  const auto it = ledgers_.find(id);
  return it == ledgers_.end() ? 0 : it->second->bytes.load();
}

bool WebSocketEndpoint::Impl::withinBudget(ConnectionId id, size_t more) {
  const size_t held = heldBytes(id);
  uint64_t seen = max_held_bytes_.load();
  while (held > seen && !max_held_bytes_.compare_exchange_weak(seen, held)) {
  }
  // A message of `more` bytes costs about that and a small message's charge.
  return options_.max_held_bytes == 0 ||
         held + more + sizeof(ChargedConfig::message_type) + 64 + kSmallPayload <=
             options_.max_held_bytes;
}

void WebSocketEndpoint::Impl::closeOverBudget(ConnectionId id) {
  const auto con = connection(id);
  if (!con || con->get_state() != websocketpp::session::state::open) {
    return;  // closing already
  }
  ++closed_over_budget_;
  if (handlers_.over_budget) {
    const std::string last = handlers_.over_budget(id);
    if (!last.empty()) {
      con->send(last.data(), last.size(), websocketpp::frame::opcode::text);
    }
  }
  // A client that reads nothing never takes the close frame: the closing
  // handshake's timeout ends the connection and frees what it held.
  websocketpp::lib::error_code ignored;
  con->close(kClosePolicy, "too much queued for this client", ignored);
}

bool WebSocketEndpoint::Impl::ping(Handle handle) {
  const auto it = ids_.find(handle);
  if (it == ids_.end()) {
    return true;
  }
  // The pong is queued behind everything else for the client: a client
  // that pings and never reads would pile them up without end.
  if (!withinBudget(it->second, 0)) {
    closeOverBudget(it->second);
    return false;
  }
  return true;
}

bool WebSocketEndpoint::Impl::makeRoom() {
  if (!handlers_.make_room) {
    return false;
  }
  const std::optional<ConnectionId> victim = handlers_.make_room();
  if (!victim) {
    return false;
  }
  const auto it = by_id_.find(*victim);
  if (it == by_id_.end()) {
    return false;
  }
  const Handle handle = it->second;
  // Forgotten now, so the slot is free for the handshake under way.
  by_id_.erase(it);
  ids_.erase(handle);
  ledgers_.erase(*victim);
  ++closed_for_room_;
  if (handlers_.closed) {
    handlers_.closed(*victim);
  }
  websocketpp::lib::error_code ignored;
  server_.close(handle, kCloseTryAgain, "closed to make room for a new client", ignored);
  return true;
}

// Gives 0 for an unknown id as well, so 0 does not show that the client is still there.
size_t WebSocketEndpoint::Impl::bufferedBytes(ConnectionId id) const {
  const auto con = connection(id);
  return con ? con->get_buffered_amount() : 0;
}

// Starts the closing handshake. The id stays in the tables until closed() runs, and an error, such
// as a close already under way, is ignored.
void WebSocketEndpoint::Impl::close(ConnectionId id, uint16_t code, const std::string& reason) {
  if (const auto con = connection(id)) {
    websocketpp::lib::error_code ignored;
    con->close(code, reason, ignored);
  }
}

// Runs for each new TCP connection before its handshake is read, so the socket options are in
// place before the first byte is sent.
void WebSocketEndpoint::Impl::accepted(Handle handle) {
  websocketpp::lib::error_code error;
  const auto con = server_.get_con_from_hdl(handle, error);
  if (error) {
    return;
  }
  asio::error_code ignored;
  auto& socket = con->get_raw_socket();
  // Turns Nagle's algorithm off, so small frames are not held back waiting for acknowledgements.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (options_.send_buffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(options_.send_buffer), ignored);
  }
  // Connections answered with plain HTTP end without a handler; theirs are
  // the entries whose connection is gone.
  pending_.erase(
      std::remove_if(pending_.begin(), pending_.end(), [](const Handle& h) { return h.expired(); }),
      pending_.end());
  pending_.push_back(handle);
  // The newcomer is already at the back, so the front is the longest waiting: with max_pending 32,
  // the 33rd connection closes the first.
  while (pending_.size() > options_.max_pending) {
    const Handle oldest = pending_.front();
    pending_.pop_front();
    if (const auto old = server_.get_con_from_hdl(oldest, error)) {
      ++evicted_pending_;
      old->get_raw_socket().close(ignored);
    }
  }
}

// Takes a connection off the pending list, along with entries whose connection has died. Weak
// pointers have no operator==, so two handles count as the same when neither is ordered before the
// other.
void WebSocketEndpoint::Impl::forget(Handle handle) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const Handle& h) {
                                  return h.expired() ||
                                         (!h.owner_before(handle) && !handle.owner_before(h));
                                }),
                 pending_.end());
}

bool WebSocketEndpoint::Impl::validate(Handle handle) {
  const auto con = server_.get_con_from_hdl(handle);
  const auto refuse = [&con](int status, const std::string& text) {
    con->set_status(static_cast<websocketpp::http::status_code::value>(status));
    con->set_body(text + "\n");
    con->replace_header("Content-Type", "text/plain");
    return false;
  };
  if (handlers_.check_host) {
    if (auto refusal = handlers_.check_host(con->get_request_header("Host"))) {
      ++refused_host_;
      return refuse(refusal->status, refusal->text);
    }
  }
  const auto& offered = con->get_requested_subprotocols();
  if (std::find(offered.begin(), offered.end(), options_.subprotocol) == offered.end()) {
    ++refused_subprotocol_;
    return refuse(400, "this server speaks the WebSocket subprotocol " + options_.subprotocol);
  }
  if (by_id_.size() >= options_.max_clients && !makeRoom()) {
    ++refused_full_;
    return refuse(503, "too many clients (at most " + std::to_string(options_.max_clients) + ")");
  }
  con->select_subprotocol(options_.subprotocol);
  return true;
}

void WebSocketEndpoint::Impl::opened(Handle handle) {
  forget(handle);
  if (stopping_ || by_id_.size() >= options_.max_clients) {
    // Opened while another one finished its handshake: refuse it now.
    ++refused_full_;
    websocketpp::lib::error_code ignored;
    server_.close(handle, websocketpp::close::status::try_again_later, "too many clients", ignored);
    return;
  }
  const ConnectionId id = next_id_++;
  by_id_[id] = handle;
  ids_[handle] = id;
  ledgers_[id] = ledgerOf(server_.get_con_from_hdl(handle));
  if (handlers_.opened) {
    handlers_.opened(id);
  }
}

void WebSocketEndpoint::Impl::closed(Handle handle) {
  forget(handle);
  const auto it = ids_.find(handle);
  if (it == ids_.end()) {
    return;
  }
  const ConnectionId id = it->second;
  ids_.erase(it);
  by_id_.erase(id);
  ledgers_.erase(id);
  if (handlers_.closed) {
    handlers_.closed(id);
  }
  if (stopping_ && by_id_.empty() && stop_timer_) {
    // Everyone has gone: no need to wait out the grace period.
    stop_timer_->cancel();
  }
}

void WebSocketEndpoint::Impl::failed(Handle handle) {
  forget(handle);
  ++failed_handshakes_;
}

// Passes on text messages from connections that hold an id; one refused in opened() has none, so
// what it sends is dropped.
void WebSocketEndpoint::Impl::message(Handle handle, Server::message_ptr message) {
  const auto it = ids_.find(handle);
  if (it == ids_.end()) {
    return;
  }
  if (message->get_opcode() != websocketpp::frame::opcode::text) {
    ++binary_ignored_;
    return;
  }
  if (handlers_.text) {
    handlers_.text(it->second, message->get_payload());
  }
}

// Answers a plain HTTP request, such as a browser opening the address, with status 426 and a hint
// on how to connect.
void WebSocketEndpoint::Impl::answerHttp(Handle handle) {
  const auto con = server_.get_con_from_hdl(handle);
  con->set_status(websocketpp::http::status_code::upgrade_required);
  con->replace_header("Content-Type", "text/plain");
  con->set_body("a Foxglove WebSocket server (subprotocol " + options_.subprotocol +
                "): connect Foxglove to ws://<this address>\n");
}

WebSocketCounters WebSocketEndpoint::Impl::counters() const {
  WebSocketCounters c;
  c.refused_host = refused_host_.load();
  c.refused_subprotocol = refused_subprotocol_.load();
  c.refused_full = refused_full_.load();
  c.evicted_pending = evicted_pending_.load();
  c.failed_handshakes = failed_handshakes_.load();
  c.binary_ignored = binary_ignored_.load();
  c.closed_over_budget = closed_over_budget_.load();
  c.closed_for_room = closed_for_room_.load();
  c.max_held_bytes = max_held_bytes_.load();
  return c;
}

WebSocketEndpoint::WebSocketEndpoint(WebSocketEndpointOptions options, WebSocketHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers))) {}

// The thread uses the Impl through its this pointer, so it has to be joined before impl_ is
// destroyed. After an earlier stop() this does nothing.
WebSocketEndpoint::~WebSocketEndpoint() {
  stop();
}

uint16_t WebSocketEndpoint::start() {
  return impl_->start();
}

void WebSocketEndpoint::stop() {
  impl_->stop();
}

void WebSocketEndpoint::post(std::function<void()> task) {
  impl_->post(std::move(task));
}

void WebSocketEndpoint::every(std::chrono::milliseconds period, std::function<void()> task) {
  impl_->every(period, std::move(task));
}

bool WebSocketEndpoint::sendText(ConnectionId id, const std::string& text) {
  return impl_->send(id, text.data(), text.size(), websocketpp::frame::opcode::text);
}

bool WebSocketEndpoint::sendBinary(ConnectionId id, const void* data, size_t size) {
  return impl_->send(id, data, size, websocketpp::frame::opcode::binary);
}

size_t WebSocketEndpoint::bufferedBytes(ConnectionId id) const {
  return impl_->bufferedBytes(id);
}

size_t WebSocketEndpoint::heldBytes(ConnectionId id) const {
  return impl_->heldBytes(id);
}

void WebSocketEndpoint::close(ConnectionId id, uint16_t code, const std::string& reason) {
  impl_->close(id, code, reason);
}

size_t WebSocketEndpoint::openConnections() const {
  return impl_->openConnections();
}

WebSocketCounters WebSocketEndpoint::counters() const {
  return impl_->counters();
}

}  // namespace tavi_cli
