#pragma once

// A socket channel towards one device address, and the receive path shared by
// its UDP and TCP forms.
//
// Threads: a channel belongs to its engine's loop thread. It is built, used
// and closed there (or in the owner's thread before the loop runs); the
// engine (NetworkComm) carries calls from other threads over. Only
// localPort(), isOpen(), connectionFigures() and the peer accessors may be
// read from any thread.
//
// Receive path, on the loop thread: a datagram or stream chunk lands in a
// fixed per-channel slot (no allocation per packet; the shared transport's
// UDP channels use their loop thread's receive area instead), is copied once into the
// receive buffer, which grows only on a new maximum size, and is handed to the
// on-data callback. The pointer given to the callback is valid only for the
// duration of the call.
//
// Memory: the pool and its first block (16 MiB by default, or the configured
// size) are made with the channel, but the pool hands out nodes from the
// block without writing the rest of it (ReceiveNodePool), so only the pages
// the receive buffer has used become resident: a channel costs about its
// largest datagram, not its first block. The receive slot is written only
// where data lands.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <foonathan/memory/std_allocator.hpp>
#include <foonathan/memory/tracking.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detail/cache_line.h"
#include "detail/network_comm/memory_tracker.h"
#include "detail/network_comm/receive_node_pool.h"
#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

// Receive buffers: a node pool (24-byte nodes, first block 16 MiB, each
// further block twice the previous) behind a tracked allocator.
using TrackedReceivePool = foonathan::memory::tracked_allocator<MemoryTracker, ReceiveNodePool>;
using ReceiveBuffer =
    std::vector<uint8_t, foonathan::memory::std_allocator<uint8_t, TrackedReceivePool>>;

inline constexpr std::size_t kReceivePoolNodeSize = 24;
inline constexpr std::size_t kReceivePoolFirstBlockSize = 16 * 1024 * 1024;
// Room for the largest UDP datagram (65507 payload bytes over IPv4) and the
// read size of a stream chunk.
inline constexpr std::size_t kReceiveSlotSize = 64 * 1024;

class Channel {
 public:
  // Called on the loop thread with one datagram or stream chunk; `data` is
  // valid only during the call.
  using DataCallback = std::function<void(const uint8_t* data, size_t size)>;
  // Called on the loop thread each time a stream connection comes up, before
  // the first bytes of that connection are delivered. Datagram channels never
  // call it.
  using ConnectedCallback = std::function<void()>;
  // Called on the loop thread when a stream connection that was up is lost
  // (the channel then connects again by itself).
  using LostCallback = std::function<void()>;

  // Of a stream channel; all zero for a datagram channel.
  struct ConnectionFigures {
    bool connected = false;
    uint64_t attempts = 0;     // connects started
    uint64_t connections = 0;  // connects that succeeded
  };

  virtual ~Channel();
  Channel(const Channel&) = delete;

  // The receive time of the bytes being delivered, in nanoseconds since the
  // Unix epoch (CLOCK_REALTIME); 0 outside an on-data callback. Only
  // meaningful on the loop thread inside the callback.
  static int64_t receiveTime();
  // CLOCK_REALTIME now, in nanoseconds since the Unix epoch.
  static int64_t realtimeNow();
  Channel& operator=(const Channel&) = delete;

  // Sends the bytes to the peer; does not keep a reference to them. Errors
  // are handled by the channel kind (see there); nothing is reported.
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
  // Replaces the on-data callback; an empty callback drops received data.
  // Safe from inside the current callback.
  virtual void setOnDataCallback(const DataCallback& callback) = 0;
  // Replaces the connection callback; an empty one clears it.
  void setOnConnectedCallback(const ConnectedCallback& callback);
  // Replaces the loss callback; an empty one clears it.
  void setOnLostCallback(const LostCallback& callback);

  // Stream channels (nothing for a datagram channel): ends the connection
  // that is up, as a loss with `reason`, and connects again after the
  // back-off. Nothing while no connection is up or reconnection is held.
  virtual void reconnect(const char* reason) { (void)reason; }
  // Stream channels: no further connect is started (the back-off timer is
  // stopped); the connection that is up stays until it ends or the channel
  // is closed.
  virtual void holdReconnection() {}

  // Closes the channel for good (once): its socket and any other handle it
  // holds. `on_closed` runs when libuv has released them all, after which the
  // channel may be destroyed. A channel is destroyed only once it is closed.
  void close(std::function<void()> on_closed = {});

  // Any thread.
  bool isOpen() const { return hot_.open.load(); }
  // The bound local port, 0 when unknown. Any thread.
  uint16_t localPort() const { return local_port_.load(); }
  const std::string& peerAddress() const { return peer_address_; }
  // The socket's descriptor, -1 when there is none. Loop thread only.
  int socketDescriptor() const;
  uint32_t peerPort() const { return peer_port_; }
  ConnectionFigures connectionFigures() const {
    return {connected_.load(), attempts_.load(), connections_.load()};
  }

 protected:
  // Logs "Channel created". Builds the pool with a first block of
  // `pool_first_block` bytes (throws std::bad_alloc when the heap refuses
  // it); the receive slot holds `slot_size` bytes.
  Channel(const std::string& ip, uint32_t port, std::size_t pool_first_block,
          std::size_t slot_size);

  // The handle of the derived channel, closed by close().
  void attachHandle(UvHandleBase* handle) { handle_ = handle; }
  void setLocalPort(uint16_t port) { local_port_.store(port); }
  void storeCallback(const DataCallback& callback);
  // Releases the channel's handles for close(); by default the attached one.
  virtual void closeHandles(std::function<void()> on_closed);
  // Stream channels: the figures, and the connection callback.
  void countAttempt() { attempts_.fetch_add(1); }
  void setConnected(bool connected);
  void announceConnected();
  void announceLost();

  // libuv allocation callback handing out the channel's fixed receive slot.
  // The handle's owner must be a Channel.
  static void onAllocate(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buffer);

  // Copies received bytes into the receive buffer and calls the callback,
  // with `receive_ns` as the receive time (see receiveTime()). Nothing
  // escapes: an allocation failure of the pool or an exception of the
  // callback drops the data with an error line.
  void deliver(const char* data, size_t size, int64_t receive_ns);

 private:
  // Cold: set up once, or touched per connection or per new maximum size.
  // The buffer draws from the pool.
  TrackedReceivePool pool_;
  // Callbacks replaced while one runs, kept until the outermost delivery
  // returns, so that each stays alive until then.
  std::vector<std::shared_ptr<const DataCallback>> retired_;
  std::string peer_address_;
  uint32_t peer_port_;
  std::size_t slot_size_;
  std::unique_ptr<char[]> receive_slot_;
  UvHandleBase* handle_ = nullptr;
  std::atomic<uint16_t> local_port_{0};
  std::shared_ptr<const ConnectedCallback> on_connected_;
  std::shared_ptr<const LostCallback> on_lost_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> connections_{0};

  // Hot: what every delivery reads or writes, in one cache line of its own
  // (a derived channel's handle starts on the next one). open is the one
  // field here that other threads read; it changes once, at close.
  struct alignas(kCacheLineSize) Delivery {
    explicit Delivery(TrackedReceivePool& pool)
        : receive_buffer(ReceiveBuffer::allocator_type(pool)) {}
    ReceiveBuffer receive_buffer;
    std::shared_ptr<const DataCallback> on_data;
    int delivering = 0;
    bool retired_pending = false;  // retired_ is not empty
    std::atomic<bool> open{true};
  };
  static_assert(sizeof(Delivery) == kCacheLineSize);
  Delivery hot_;
};

}  // namespace tavi_lidar::detail
