#pragma once

// The UDP channel of a shared transport: the same contract as UDPChannel
// (bound to 0.0.0.0 on an ephemeral port, only the peer's address delivered,
// socket errors ignored), but it owns its socket and reads it itself.
//
// Each readiness event of the socket costs exactly one recvmmsg of up to
// kReceiveBatchDatagrams datagrams; it never probes the socket again until
// it reports EAGAIN. A socket with more waiting stays readable (the loop
// polls level-triggered), so it is read again on the loop's next turn, after
// every other ready socket of the thread has had its batch: one busy lidar
// cannot starve the others on its thread. A full batch tells the loop that
// data is waiting, so that a loop that paces its polls (receive batching)
// goes round again at once instead of pausing.
//
// The datagrams land in a receive area of the loop thread, shared by every
// channel that thread serves (they are read one at a time, and each datagram
// is copied out before the next read), so that a fleet's receives write into
// the same few cache-warm pages instead of one slot per channel.
//
// Each datagram carries the kernel's software receive stamp (SO_TIMESTAMPNS),
// read from the control message of the recvmmsg that takes it (see
// Channel::receiveTime()).
//
// Sends go out at once; when the socket buffer is full they queue (at most
// kMaxQueuedSends, further ones are dropped like a datagram lost on the way)
// and leave once the socket is writable again.
//
// Loop thread only (or before the loop runs), like every Channel.

#include <netinet/in.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

class PolledUDPChannel : public Channel {
 public:
  static constexpr std::size_t kReceiveBatchDatagrams = 16;
  static constexpr std::size_t kMaxQueuedSends = 1024;

  // Called on the loop thread after a receive that filled the whole batch.
  using FullBatchCallback = std::function<void()>;

  // Throws std::runtime_error when no socket or poll handle can be created.
  // `pool_first_block`: see Channel.
  PolledUDPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
                   std::size_t pool_first_block = kReceivePoolFirstBlockSize,
                   FullBatchCallback on_full_batch = {});
  ~PolledUDPChannel() override;

  // Whether reads take up to kReceiveBatchDatagrams datagrams (the default)
  // or one per system call; for benchmarks comparing the two. Any thread.
  static void setBatchedReceive(bool batched);
  // Whether channels created from now on ask the kernel for receive stamps
  // (the default); off, each batch carries the time of its read. For
  // benchmarks measuring what the stamps cost. Any thread.
  static void setKernelReceiveStamps(bool on);

  void send(const std::vector<uint8_t>& bytes) override;
  void setOnDataCallback(const DataCallback& callback) override;

 protected:
  // Closes the poll handle, then the socket.
  void closeHandles(std::function<void()> on_closed) override;

 private:
  static void onPoll(uv_poll_t* handle, int status, int events);
  void receiveBatch();
  void flushQueuedSends();
  void updatePolling();

  struct ReceiveArea;
  // The receive area of the calling (loop) thread.
  static ReceiveArea& threadReceiveArea();

  // Hot: libuv reads the poll handle's first line (its owner) and its last
  // two (flags, callback, io watcher) for every readiness event; the fields
  // each read needs follow it in the handle's last line.
  alignas(kCacheLineSize) UvHandle<uv_poll_t> poll_;
  int fd_ = -1;
  bool peer_valid_ = false;
  ReceiveArea* area_ = nullptr;  // the loop thread's, found on the first receive
  sockaddr_in peer_{};
  // Cold: called after a full batch; sends waiting for room.
  FullBatchCallback on_full_batch_;
  std::deque<std::vector<uint8_t>> queued_sends_;
};

}  // namespace tavi_lidar::detail
