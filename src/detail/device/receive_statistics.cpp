/*
 * Builds a device's statistics in three steps. openSockets() fixes the list of sockets; collect()
 * walks that list, joining each socket's slot in the receive counters to the kernel's figures,
 * then copies the device-wide counters by table; sinceBaseline() subtracts a stored earlier
 * snapshot. The socket list has no lock, so it must be complete before the first collect(); the
 * mutex covers the baseline alone.
 */
#include "detail/device/receive_statistics.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/socket_statistics.h"

namespace tavi_lidar::detail {
namespace {

uint64_t value(const ReceiveCounters::Values& values, ReceiveCounter counter) {
  return values[static_cast<size_t>(counter)];
}

uint64_t value(const CommandCounters::Values& values, CommandCounter counter) {
  return values[static_cast<size_t>(counter)];
}

}  // namespace

// Appends without clearing, so a second call would list the sockets twice.
void ReceiveStatistics::openSockets(NetworkComm& comm, bool single_port) {
  if (single_port) {
    SocketSlot socket;
    // The entry's channel keeps its default, COMMAND; this flag is what tells it apart from a real
    // command socket.
    socket.single_port = true;
    socket.slot = kSingleChannelSlot;
    socket.reader = comm.singleSocketStatistics();
    sockets_.push_back(std::move(socket));
    return;
  }
  const auto readers = comm.socketStatistics();
  for (LidarChannelType type : comm.getChannelTypes()) {
    const auto slot = static_cast<size_t>(type);
    // The type's value doubles as its counter slot, and kSingleChannelSlot belongs to the
    // single-port socket, so a type from there up gets no entry.
    if (slot >= kSingleChannelSlot) {
      continue;
    }
    SocketSlot socket;
    socket.channel = type;
    socket.slot = slot;
    const auto found = readers.find(type);
    // A channel without a reader keeps a null one, and collect() then leaves its kernel figures at
    // their defaults.
    if (found != readers.end()) {
      socket.reader = found->second;
    }
    sockets_.push_back(std::move(socket));
  }
}

DeviceStatistics ReceiveStatistics::collect(const ReceiveCounters::Values& received,
                                            const CommandCounters::Values& commands) const {
  DeviceStatistics statistics;
  statistics.taken = std::chrono::system_clock::now();
  statistics.channels.reserve(sockets_.size());
  for (const SocketSlot& socket : sockets_) {
    ChannelStatistics channel;
    channel.channel = socket.channel;
    channel.single_port = socket.single_port;
    channel.datagrams_received = value(received, datagramsOf(socket.slot));
    channel.bytes_received = value(received, bytesOf(socket.slot));
    if (socket.reader) {
      const SocketStatistics kernel = socket.reader->read();
      channel.kernel_drops_available = kernel.drops_available;
      channel.kernel_drops = kernel.drops;
      channel.receive_buffer_bytes = kernel.receive_buffer_bytes;
    }
    statistics.channels.push_back(channel);
  }

// The table's source column is pasted onto TAVI_LIDAR_FROM_ to pick one of these: a RECEIVE row
// reads `received`, a COMMAND row reads `commands`, a DEVICE row expands to nothing. A new source
// needs a macro of its own.
#define TAVI_LIDAR_FROM_RECEIVE(name) statistics.name = value(received, ReceiveCounter::name);
#define TAVI_LIDAR_FROM_COMMAND(name) statistics.name = value(commands, CommandCounter::name);
#define TAVI_LIDAR_FROM_DEVICE(name)
#define TAVI_LIDAR_COPY_COUNTER(name, source, group, label, unit, description) \
  TAVI_LIDAR_FROM_##source(name)
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_COPY_COUNTER)
#undef TAVI_LIDAR_COPY_COUNTER
#undef TAVI_LIDAR_FROM_RECEIVE
#undef TAVI_LIDAR_FROM_COMMAND
#undef TAVI_LIDAR_FROM_DEVICE
  return statistics;
}

DeviceStatistics ReceiveStatistics::sinceBaseline(DeviceStatistics now) const {
  std::lock_guard<std::mutex> lock(baseline_mutex_);
  const DeviceStatistics& base = baseline_;
  // Channels are matched by position, which works because the socket list keeps its order. Until a
  // baseline is set it has no channels, so the channel counts pass through unreduced.
  if (base.channels.size() == now.channels.size()) {
    for (size_t i = 0; i < now.channels.size(); ++i) {
      ChannelStatistics& channel = now.channels[i];
      const ChannelStatistics& before = base.channels[i];
      // The kernel's counters are 32 bits wide and wrap; a granted size is
      // not a count.
#define TAVI_LIDAR_SUBTRACT_CHANNEL(name, kind, label, unit, description) \
  if constexpr (std::string_view(#kind) == "RECEIVED") {                  \
    channel.name -= before.name;                                          \
  } else if constexpr (std::string_view(#kind) == "KERNEL") {             \
    channel.name = static_cast<uint32_t>(channel.name - before.name);     \
  }
      // The cast keeps a kernel difference right across a wrap: 4294967290 before and 5 now give
      // 11.
      TAVI_LIDAR_CHANNEL_COUNTERS(TAVI_LIDAR_SUBTRACT_CHANNEL)
#undef TAVI_LIDAR_SUBTRACT_CHANNEL
    }
  }
#define TAVI_LIDAR_SUBTRACT_BASELINE(name, source, group, label, unit, description) \
  now.name -= base.name;
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_SUBTRACT_BASELINE)
#undef TAVI_LIDAR_SUBTRACT_BASELINE
  return now;
}

// Replaced under the lock, so that sinceBaseline() cannot subtract a half-written snapshot.
void ReceiveStatistics::setBaseline(DeviceStatistics baseline) {
  std::lock_guard<std::mutex> lock(baseline_mutex_);
  baseline_ = std::move(baseline);
}

}  // namespace tavi_lidar::detail
