/*
 * Runs one trial in which a single thread reads the simulated lidars' streams through plain
 * sockets and times each revolution's closing block. runBare opens the sockets, asks for
 * streaming, then loops on epoll and hands ready sockets to a Receiver. The Receiver reads
 * datagrams into fixed buffers, counts blocks per lidar and appends one record per closing block.
 * Once the sender has reported and the sockets have gone quiet, runBare turns those records into
 * latencies and counts in a Trial. The order matters: baselines for memory, drops and CPU are each
 * taken before the work they measure, and the sender's result is collected after the loop.
 */
#include "fleet/bare_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <tavi_lidar_sim/sim_wire.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fleet/stream_shape.h"
#include "fleet/system.h"

namespace fleet {
namespace {

constexpr size_t kBatch = 16;  // datagrams per recvmmsg, as the library reads
constexpr size_t kDatagramBytes = 2048;
// After the sender's report, reading goes on until no datagram came for
// kQuietNs (what was in flight, or the backlog of a receiver that fell
// behind), for at most kCatchUpNs.
constexpr int64_t kQuietNs = 200'000'000;
constexpr int64_t kCatchUpNs = 10'000'000'000;

// The last block of a revolution as read.
struct LastBlock {
  // Index of the lidar in this trial, which is also its index in the sockets and the trackers.
  uint32_t lidar;
  // Set when as many blocks as a revolution has were counted by the time its last one came; a
  // revolution with a gap keeps its record but is left out of the results.
  bool complete;
  int64_t read_ns;    // CLOCK_REALTIME when it was processed
  int64_t kernel_ns;  // its SO_TIMESTAMPNS (0: none)
  std::optional<int64_t> sender_ns;
};

// Running block count of the revolution a lidar is currently sending. A frame of -1 means none is
// open; the field is wider than the 16-bit wire number, so no real frame can equal it.
struct Tracker {
  int32_t frame = -1;
  uint32_t blocks = 0;
};

class Receiver {
 public:
  // Reserves every record up front so that no reallocation falls into the measured loop: 10 lidars
  // for 10 s give 10 * 326 = 3260 entries. The iovecs point into this object's own buffers, so it
  // must not be copied or moved afterwards.
  Receiver(uint32_t lidars, const SendStamps& stamps, double seconds, bool timestamps)
      : stamps_(stamps), trackers_(lidars), timestamps_(timestamps) {
    records_.reserve(static_cast<size_t>(lidars) * static_cast<size_t>(seconds * 31 + 16));
    for (size_t m = 0; m < kBatch; ++m) {
      vectors_[m] = iovec{buffers_[m].data(), buffers_[m].size()};
    }
  }

  // One recvmmsg; returns the datagrams read.
  size_t readBatch(int fd, uint32_t lidar) {
    // The kernel writes the control length and flags back into each header, so all headers are
    // rebuilt before every call; otherwise the next read would start from the previous one's
    // leftovers.
    for (size_t m = 0; m < kBatch; ++m) {
      prepare(messages_[m].msg_hdr, m);
    }
    int count = 0;
    do {
      count = ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    // An empty socket and an error both come back as 0, which ends the caller's drain loop.
    if (count <= 0) {
      return 0;
    }
    for (size_t m = 0; m < static_cast<size_t>(count); ++m) {
      take(lidar, m, messages_[m].msg_len, timestamps_ ? &messages_[m].msg_hdr : nullptr);
    }
    return static_cast<size_t>(count);
  }

  // One datagram: recvfrom, or recvmsg where the control buffer is wanted.
  size_t readOne(int fd, uint32_t lidar) {
    msghdr* header = timestamps_ ? &messages_[0].msg_hdr : nullptr;
    ssize_t length = 0;
    do {
      if (header != nullptr) {
        prepare(*header, 0);
        length = ::recvmsg(fd, header, MSG_DONTWAIT);
      } else {
        length =
            ::recvfrom(fd, buffers_[0].data(), buffers_[0].size(), MSG_DONTWAIT, nullptr, nullptr);
      }
    } while (length < 0 && errno == EINTR);
    // A zero-length datagram is not an error: it goes on to take, which drops it for its length,
    // and still counts as one read.
    if (length < 0) {
      return 0;
    }
    take(lidar, 0, static_cast<size_t>(length), header);
    return 1;
  }

  const std::vector<LastBlock>& records() const { return records_; }

 private:
  void prepare(msghdr& header, size_t m) {
    header = msghdr{};
    header.msg_iov = &vectors_[m];
    header.msg_iovlen = 1;
    if (timestamps_) {
      header.msg_control = controls_[m].data();
      header.msg_controllen = controls_[m].size();
    }
  }

  // `header`: the read's control buffer, null when none was asked for.
  void take(uint32_t lidar, size_t m, size_t length, msghdr* header) {
    const uint8_t* datagram = buffers_[m].data();
    if (length < 40 || datagram[0] != 'T' || datagram[1] != 'Q') {
      return;  // the acknowledgement
    }
    const uint8_t index = datagram[15];
    // The frame number is big-endian: bytes 0x01 and 0x2C give 300.
    const auto frame = static_cast<uint16_t>((datagram[16] << 8) | datagram[17]);
    Tracker& tracker = trackers_[lidar];
    // A different frame number restarts the count, so blocks lost from the end of one revolution
    // do not spill into the next. The count relies on a revolution's blocks arriving without
    // another frame's in between.
    if (tracker.frame != frame) {
      tracker.frame = frame;
      tracker.blocks = 0;
    }
    ++tracker.blocks;
    // Block indices run up to kBlocks, and only the block carrying that index closes a revolution.
    // If it is lost, the revolution leaves no record at all.
    if (index != kBlocks) {
      return;
    }
    // The clock is read here, after the system call returned, so datagrams later in a batch also
    // carry the time spent on the ones before them.
    LastBlock record{lidar, tracker.blocks == kBlocks, realtimeNs(), 0, stamps_.load(lidar, frame)};
    if (header != nullptr) {
      for (cmsghdr* cmsg = CMSG_FIRSTHDR(header); cmsg != nullptr;
           cmsg = CMSG_NXTHDR(header, cmsg)) {
        if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(cmsg), sizeof(ts));
          record.kernel_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
      }
    }
    // When the reserved space is used up, further records are dropped instead of growing the
    // vector during the measurement.
    if (records_.size() < records_.capacity()) {
      records_.push_back(record);
    }
    // Closes the revolution, so that the next datagram starts a fresh count whatever its frame
    // number.
    tracker.frame = -1;
  }

  const SendStamps& stamps_;
  std::vector<Tracker> trackers_;
  const bool timestamps_;
  std::vector<LastBlock> records_;
  std::array<mmsghdr, kBatch> messages_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<std::array<uint8_t, kDatagramBytes>, kBatch> buffers_{};
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> controls_{};
};

}  // namespace

std::optional<BareMode> bareModeNamed(const std::string& name) {
  struct Named {
    const char* name;
    BareMode::Read read;
  };
  static constexpr Named kReads[] = {{"bare-recvfrom", BareMode::Read::kRecvfrom},
                                     {"bare", BareMode::Read::kRecvmmsg},
                                     {"bare-batched", BareMode::Read::kBatched}};
  for (const Named& named : kReads) {
    if (name == named.name) {
      return BareMode{named.read, false};
    }
    // Names are compared whole, so "bare" does not catch "bare-batched"; "bare-batched-ts" gives
    // kBatched with timestamps on.
    if (name == std::string(named.name) + "-ts") {
      return BareMode{named.read, true};
    }
  }
  return std::nullopt;
}

Trial runBare(const LidarProcessConfig& config, BareMode mode, int64_t interval_ns) {
  const uint32_t lidars = config.lidars;
  LidarProcess process(config);
  const uint64_t rss_before = residentBytes();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> sockets(lidars);
  for (uint32_t i = 0; i < lidars; ++i) {
    sockets[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one for each socket.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sockets[i] < 0 ||
        ::bind(sockets[i], reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      std::perror("bare receiver socket");
      std::exit(1);
    }
    int buffer = 4 << 20;  // as the library's channels ask
    ::setsockopt(sockets[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    if (mode.timestamps) {
      int on = 1;
      ::setsockopt(sockets[i], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // Events carry the lidar's index, not the descriptor, because the loop needs it for both the
    // socket and the tracker.
    event.data.u32 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event);
  }
  Receiver receiver(lidars, *config.stamps, config.seconds, mode.timestamps);
  const uint64_t drops_before = kernelDrops();
  const auto request = tavi_lidar_sim::encodeRequest(kEnableStreaming, {0, 0, 0, 1});
  for (uint32_t i = 0; i < lidars; ++i) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(process.ports()[i]);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sockets[i], request.data(), request.size(), 0,
             reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
  }
  // Marks the sender's result descriptor in the same epoll set; lidar indices are below `lidars`
  // and do not reach this value.
  constexpr uint32_t kSenderDone = UINT32_MAX;
  epoll_event done_event{};
  done_event.events = EPOLLIN;
  done_event.data.u32 = kSenderDone;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, process.resultFd(), &done_event);
  const int64_t start = process.startStream();
  std::vector<epoll_event> events(std::max<size_t>(lidars, 16));
  // CPU from the stream's start until everything sent has been read (see
  // kQuietNs), so that a receiver that fell behind pays for catching up.
  Usage before;
  bool started = false;
  int64_t finished = 0;  // the sender's report
  int64_t last_read = 0;
  uint64_t rss_after = 0;
  int64_t next_wake = start;
  while (true) {
    const int64_t now = monotonicNs();
    // The start may still lie ahead, so the CPU baseline is taken on the first pass that reaches
    // it, which keeps setup and waiting out of the figure.
    if (!started && now >= start) {
      before = usageNow();
      started = true;
    }
    // Silence counts from the later of the report and the last read. With the report at 5.00 s and
    // the last read at 5.05 s, the loop ends from 5.25 s on; with datagrams still coming it ends
    // from 15.00 s on.
    if (finished != 0 &&
        (now - std::max(finished, last_read) >= kQuietNs || now - finished >= kCatchUpNs)) {
      break;
    }
    // Wake at the start, and now and then to look at the clock.
    const int64_t next_point = now < start ? start : now + 50'000'000;
    int ready = 0;
    if (mode.read == BareMode::Read::kBatched) {
      sleepUntil(std::min(next_wake, next_point));
      // The next wake counts from the actual wake when that was late: with a 1 ms interval, a wake
      // due at 10.0 ms that happens at 10.3 ms sets the next to 11.3 ms, so missed wakes do not
      // pile up.
      next_wake = std::max(monotonicNs(), next_wake) + interval_ns;
      ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0);
    } else {
      // Rounds up to whole milliseconds: 0.2 ms left waits 1 ms, where rounding down would give 0
      // and spin until the point is reached.
      const int64_t wait_ms = std::clamp<int64_t>((next_point - now + 999'999) / 1'000'000, 0, 50);
      ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                           static_cast<int>(wait_ms));
    }
    for (int e = 0; e < ready; ++e) {
      const uint32_t i = events[static_cast<size_t>(e)].data.u32;
      // The report stays unread until collect, so the level-triggered set would signal it on every
      // wait; removing the descriptor stops that and lets `finished` be set once.
      if (i == kSenderDone) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, process.resultFd(), nullptr);
        finished = monotonicNs();
        rss_after = residentBytes();
        continue;
      }
      last_read = now;
      switch (mode.read) {
        case BareMode::Read::kRecvfrom:
          receiver.readOne(sockets[i], i);
          break;
        case BareMode::Read::kRecvmmsg:
          receiver.readBatch(sockets[i], i);
          break;
        case BareMode::Read::kBatched:
          // With 40 datagrams waiting this reads 16, 16 and 8, then stops at the short batch; with
          // exactly 32 it takes a third, empty call.
          while (receiver.readBatch(sockets[i], i) == kBatch) {
          }
          break;
      }
    }
  }
  const Usage after = usageNow();
  std::vector<uint64_t> sent;
  const SenderResult sender = process.collect(sent);
  Trial trial;
  trial.kernel_drops = kernelDrops() - drops_before;
  std::vector<uint64_t> complete(lidars, 0);
  std::vector<double> latency;
  std::vector<double> kernel_latency;
  std::vector<double> kernel_minus_sender;
  for (const auto& record : receiver.records()) {
    if (!record.complete) {
      continue;
    }
    ++complete[record.lidar];
    // The kernel's stamp and the read time are both on the realtime clock, so their difference
    // needs no sender stamp, and this comes before the check for one.
    if (record.kernel_ns != 0) {
      kernel_latency.push_back(static_cast<double>(record.read_ns - record.kernel_ns) / 1e3);
    }
    if (!record.sender_ns) {
      ++trial.unstamped;
      continue;
    }
    latency.push_back(static_cast<double>(record.read_ns - *record.sender_ns) / 1e3);
    if (record.kernel_ns != 0) {
      kernel_minus_sender.push_back(static_cast<double>(record.kernel_ns - *record.sender_ns) /
                                    1e3);
    }
  }
  trial.packets = sender.packets;
  addRevolutions(trial, sent, complete);
  // The CPU usage reaches to the end of the quiet period, while the elapsed time passed here stops
  // at the sender's report.
  addUsage(trial, before, after, static_cast<double>(finished - start) / 1e9);
  // The values are unsigned, so a shrunken resident size counts as 0 instead of wrapping. Growth
  // of 12 MB over 4 lidars gives 3.
  trial.rss_mb_per_lidar =
      static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / 1e6 / lidars;
  trial.latency = percentilesOf(std::move(latency));
  trial.kernel_latency = percentilesOf(std::move(kernel_latency));
  trial.kernel_minus_sender = percentilesOf(std::move(kernel_minus_sender));
  trial.sender_late_p99_us = sender.late_p99_us;
  trial.sender_late_max_us = sender.late_max_us;
  trial.sender_busiest = sender.busiest_thread_share;
  trial.scheduled_packets = sender.scheduled_packets;
  trial.skipped = sender.skipped_revolutions;
  for (const int fd : sockets) {
    ::close(fd);
  }
  ::close(epoll);
  return trial;
}

}  // namespace fleet
