#include "fleet/paced_sender.h"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tavi_lidar_sim/sim_wire.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <thread>
#include <utility>

#include "fleet/stream_shape.h"
#include "fleet/system.h"

namespace fleet {
namespace {

// Datagrams per sendmmsg at most; more that are due go in the next call,
// with a stamp of its own.
constexpr size_t kMaxBatch = 64;
// Lateness histogram: 1 µs buckets, the last one taking everything later.
constexpr size_t kLateBuckets = 20000;
// The kernel's default for ordinary threads, set explicitly so that the
// pacing does not depend on who started the benchmark: a wake-up may come
// this late, and what fell due meanwhile goes out in the same sendmmsg.
constexpr unsigned long kTimerSlackNs = 50'000;

// One lidar's progress, owned by a single thread. The lidar pointer refers into the plan, which
// must outlive the threads.
struct Stream {
  const SenderLidar* lidar = nullptr;
  uint64_t next_packet = 0;
  uint64_t packets = 0;  // whole revolutions' worth
  // Set by a packet that was not sent and cleared after the revolution's last packet, so a failure
  // spoils one revolution only.
  bool revolution_failed = false;
};

struct ThreadResult {
  uint64_t revolutions = 0;
  uint64_t packets = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;        // revolutions not sent: a revolution late when due
  std::vector<uint64_t> late;  // kLateBuckets
  double late_max_us = 0;
  double cpu_s = 0;
};

// Absolute time of a packet, counted from the lidar's first: packet 90, which opens the second
// revolution, is due 33,333,333 ns after packet 0.
int64_t deadlineOf(const SenderPlan& plan, const SenderLidar& lidar, uint64_t packet) {
  return plan.start_ns + lidar.phase_ns + packetOffsetNs(packet);
}

// Revolutions of this lidar whose last packet is due before the end.
uint64_t wholeRevolutions(const SenderPlan& plan, const SenderLidar& lidar) {
  uint64_t revolutions = 0;
  // Tests the last packet of the next candidate revolution. With phase 0 and a 1 s stream,
  // revolution 29 ends with packet 2,699, due at about 0.9996 s, and revolution 30 would end too
  // late, so the result is 30.
  while (deadlineOf(plan, lidar, revolutions * kBlocks + kBlocks - 1) < plan.end_ns) {
    ++revolutions;
  }
  return revolutions;
}

// The cast wraps the id at 16 bits: with a first id of 65535, packet 90 gets frame id 0. Stamps
// are stored under this same id.
uint16_t frameIdOf(const SenderLidar& lidar, uint64_t packet) {
  return static_cast<uint16_t>(lidar.first_frame_id + packet / kBlocks);
}

// The packet as the simulator lays out block k of a revolution (see
// encodeRevolution): its points, angles, frame id, timestamp and the
// wandering contamination.
std::vector<uint8_t> encodePacket(const SenderPlan& plan, const SenderLidar& lidar,
                                  uint64_t packet) {
  const uint64_t revolution = packet / kBlocks;
  const auto block = static_cast<uint32_t>(packet % kBlocks);
  // The scene repeats when the lidar sends more revolutions than it holds, so it must not be
  // empty.
  const auto& scene = (*plan.scene)[revolution % plan.scene->size()];
  const size_t first = size_t{block} * kPointsPerBlock;
  auto angle = [&](size_t point) {
    return static_cast<uint16_t>((point * scene.angle_resolution) / 10);
  };
  tavi_lidar_sim::ScanBlock scan;
  scan.start_angle = angle(first);
  scan.end_angle = angle(first + kPointsPerBlock - 1);
  scan.angle_resolution = scene.angle_resolution;
  scan.block_count = static_cast<uint8_t>(kBlocks);
  scan.block_index = static_cast<uint8_t>(block + 1);
  scan.frame_id = frameIdOf(lidar, packet);
  // Uses the offset of the revolution's first packet, so all 90 blocks carry the same timestamp.
  // The 32-bit value wraps on overflow.
  scan.timestamp =
      static_cast<uint32_t>(lidar.timestamp_origin_us +
                            static_cast<uint64_t>(packetOffsetNs(revolution * kBlocks)) / 1000);
  scan.rpm = static_cast<uint16_t>(kRpm);
  scan.contaminated_angle = static_cast<uint16_t>((scan.frame_id * 100u) % 36000u);
  scan.contaminated_level = static_cast<uint8_t>(scan.frame_id % 8u);
  scan.raw_ranges = scene.raw_ranges.data() + first;
  scan.intensities = scene.intensities.data() + first;
  scan.point_count = kPointsPerBlock;
  return tavi_lidar_sim::encodeScanPacket(scan);
}

// The packets of the scene, encoded once: what differs between lidars and
// revolutions (frame id, timestamp, contamination) is written over a copy.
// Offsets as encodeScanPacket lays them out; checked against it at start.
constexpr size_t kFrameIdAt = 16;
constexpr size_t kTimestampAt = 18;
constexpr size_t kContaminatedAngleAt = 28;
constexpr size_t kContaminatedLevelAt = 30;

struct PacketTemplates {
  std::vector<std::vector<uint8_t>> packets;  // [scene revolution * kBlocks + block]
  size_t size = 0;
};

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t* p, uint32_t v) {
  putBe16(p, static_cast<uint16_t>(v >> 16));
  putBe16(p + 2, static_cast<uint16_t>(v));
}

// Writes the packet into `out` (templates.size bytes).
void fillPacket(const PacketTemplates& templates, const SenderPlan& plan, const SenderLidar& lidar,
                uint64_t packet, uint8_t* out) {
  const uint64_t revolution = packet / kBlocks;
  const uint64_t slot = (revolution % plan.scene->size()) * kBlocks + packet % kBlocks;
  std::memcpy(out, templates.packets[slot].data(), templates.size);
  const uint16_t frame_id = frameIdOf(lidar, packet);
  putBe16(out + kFrameIdAt, frame_id);
  putBe32(
      out + kTimestampAt,
      static_cast<uint32_t>(lidar.timestamp_origin_us +
                            static_cast<uint64_t>(packetOffsetNs(revolution * kBlocks)) / 1000));
  putBe16(out + kContaminatedAngleAt, static_cast<uint16_t>((frame_id * 100u) % 36000u));
  out[kContaminatedLevelAt] = static_cast<uint8_t>(frame_id % 8u);
}

PacketTemplates encodeTemplates(const SenderPlan& plan) {
  PacketTemplates templates;
  SenderLidar plain;  // frame ids and timestamps from 0
  for (uint64_t packet = 0; packet < plan.scene->size() * kBlocks; ++packet) {
    templates.packets.push_back(encodePacket(plan, plain, packet));
  }
  templates.size = templates.packets.front().size();
  // The copies must be the encoder's bytes, for every lidar.
  std::vector<uint8_t> filled(templates.size);
  for (const auto& lidar : plan.lidars) {
    for (const uint64_t packet : {uint64_t{0}, uint64_t{kBlocks - 1}, uint64_t{7 * kBlocks + 3}}) {
      fillPacket(templates, plan, lidar, packet, filled.data());
      if (filled != encodePacket(plan, lidar, packet)) {
        std::fprintf(stderr, "the sender's packet copies differ from the encoder's\n");
        std::_Exit(1);
      }
    }
  }
  return templates;
}

void runThread(const SenderPlan& plan, const PacketTemplates& templates,
               std::vector<Stream> streams, int cpu, ThreadResult& out,
               std::vector<uint64_t>& per_lidar) {
  pinTo({cpu}, "sender thread");
  ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  // Linux: PRIO_PROCESS with 0 is the calling thread. Refused without the
  // privilege; then the threads run at the default.
  ::setpriority(PRIO_PROCESS, 0, plan.nice);
  out.late.assign(kLateBuckets, 0);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Don't fragment: the kernel then skips picking an IP id per datagram
  // (each is far below the loopback MTU), a few per cent of the send path.
  const int discover = IP_PMTUDISC_DO;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof(discover));
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    std::perror("sender socket");
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }

  using Due = std::pair<int64_t, uint32_t>;  // deadline, stream
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  for (uint32_t i = 0; i < streams.size(); ++i) {
    if (streams[i].packets > 0) {
      due.emplace(deadlineOf(plan, *streams[i].lidar, 0), i);
    }
  }
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<std::vector<uint8_t>, kMaxBatch> bytes;
  for (auto& buffer : bytes) {
    buffer.resize(templates.size);
  }
  std::array<uint32_t, kMaxBatch> stream_of{};
  std::array<uint64_t, kMaxBatch> packet_of{};
  std::array<int64_t, kMaxBatch> deadline_of{};
  // A bound past the plan's end, whatever the machine does to this thread.
  const int64_t hard_stop = plan.end_ns + 1'000'000'000;

  while (!due.empty()) {
    const int64_t now = monotonicNs();
    if (now > hard_stop) {
      break;
    }
    if (due.top().first > now) {
      sleepUntil(due.top().first);
      continue;
    }
    size_t n = 0;
    while (n < kMaxBatch && !due.empty() && due.top().first <= now) {
      const auto [deadline, index] = due.top();
      due.pop();
      Stream& stream = streams[index];
      if (stream.next_packet % kBlocks == 0 && now - deadline > kPeriodNs) {
        // A revolution late before it starts: this thread cannot keep up.
        // The revolutions it is behind are not sent (as a lidar whose
        // frames were lost on the way), so that the traffic keeps its
        // spacing at the rate the thread reaches instead of coming in bursts.
        const auto behind = static_cast<uint64_t>((now - deadline) / kPeriodNs);
        const uint64_t left = (stream.packets - stream.next_packet) / kBlocks;
        const uint64_t skip = std::min(behind, left);
        out.skipped += skip;
        stream.next_packet += skip * kBlocks;
        if (stream.next_packet < stream.packets) {
          due.emplace(deadlineOf(plan, *stream.lidar, stream.next_packet), index);
        }
        continue;
      }
      fillPacket(templates, plan, *stream.lidar, stream.next_packet, bytes[n].data());
      vectors[n] = iovec{bytes[n].data(), bytes[n].size()};
      messages[n].msg_hdr = msghdr{};
      messages[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&stream.lidar->to);
      messages[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[n].msg_hdr.msg_iov = &vectors[n];
      messages[n].msg_hdr.msg_iovlen = 1;
      stream_of[n] = index;
      packet_of[n] = stream.next_packet;
      deadline_of[n] = deadline;
      if (++stream.next_packet < stream.packets) {
        due.emplace(deadlineOf(plan, *stream.lidar, stream.next_packet), index);
      }
      ++n;
    }
    // Stamped right before the call that carries the last packets: on
    // loopback the receiver may have them before sendmmsg returns.
    const int64_t sent_realtime = realtimeNs();
    const int64_t sent_at = monotonicNs();
    for (size_t m = 0; m < n; ++m) {
      const SenderLidar& lidar = *streams[stream_of[m]].lidar;
      if (packet_of[m] % kBlocks == kBlocks - 1) {
        plan.stamps->store(lidar.index, frameIdOf(lidar, packet_of[m]), sent_realtime);
      }
      const double late_us = static_cast<double>(sent_at - deadline_of[m]) / 1e3;
      out.late[std::clamp<size_t>(static_cast<size_t>(std::max(0.0, late_us)), 0,
                                  kLateBuckets - 1)]++;
      out.late_max_us = std::max(out.late_max_us, late_us);
    }
    size_t sent = 0;
    while (sent < n) {
      const int result =
          ::sendmmsg(fd, messages.data() + sent, static_cast<unsigned int>(n - sent), 0);
      if (result < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      sent += static_cast<size_t>(result);
    }
    for (size_t m = 0; m < n; ++m) {
      Stream& stream = streams[stream_of[m]];
      if (m < sent) {
        ++out.packets;
      } else {
        ++out.failed;
        stream.revolution_failed = true;
      }
      if (packet_of[m] % kBlocks == kBlocks - 1) {
        if (!stream.revolution_failed) {
          ++out.revolutions;
          ++per_lidar[stream.lidar->index];  // each lidar has one thread
        }
        stream.revolution_failed = false;
      }
    }
  }
  ::close(fd);
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Returns the lower edge, in µs, of the bucket holding the value at the wanted rank. With 200
// packets and a share of 0.5 the rank is 100, and the bucket where the running count first reaches
// 101 is taken.
double bucketPercentile(const std::vector<uint64_t>& late, uint64_t total, double share) {
  const auto wanted = static_cast<uint64_t>(share * static_cast<double>(total));
  uint64_t seen = 0;
  for (size_t i = 0; i < late.size(); ++i) {
    seen += late[i];
    if (seen > wanted) {
      return static_cast<double>(i + 1 == late.size() ? late.size() : i);  // the cap: "at least"
    }
  }
  return static_cast<double>(late.size());
}

}  // namespace

SenderResult runPacedSender(const SenderPlan& plan, std::vector<uint64_t>& per_lidar) {
  uint32_t max_index = 0;
  for (const auto& lidar : plan.lidars) {
    max_index = std::max(max_index, lidar.index + 1);
  }
  per_lidar.assign(max_index, 0);
  const uint32_t threads = std::max<uint32_t>(1, plan.threads);
  std::vector<std::vector<Stream>> streams(threads);
  uint64_t scheduled = 0;
  for (size_t i = 0; i < plan.lidars.size(); ++i) {
    Stream stream;
    stream.lidar = &plan.lidars[i];
    stream.packets = wholeRevolutions(plan, plan.lidars[i]) * kBlocks;
    scheduled += stream.packets;
    streams[i % threads].push_back(stream);
  }
  const PacketTemplates templates = encodeTemplates(plan);
  std::vector<ThreadResult> results(threads);
  {
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
      const int cpu = plan.cpus[t % plan.cpus.size()];
      workers.emplace_back(runThread, std::cref(plan), std::cref(templates), std::move(streams[t]),
                           cpu, std::ref(results[t]), std::ref(per_lidar));
    }
    for (auto& worker : workers) {
      worker.join();
    }
  }
  SenderResult total;
  total.scheduled_packets = scheduled;
  std::vector<uint64_t> late(kLateBuckets, 0);
  for (const auto& result : results) {
    total.skipped_revolutions += result.skipped;
    total.revolutions += result.revolutions;
    total.packets += result.packets;
    total.failed += result.failed;
    total.late_max_us = std::max(total.late_max_us, result.late_max_us);
    total.busiest_thread_share =
        std::max(total.busiest_thread_share,
                 result.cpu_s * 1e9 / static_cast<double>(plan.end_ns - plan.start_ns));
    for (size_t i = 0; i < result.late.size() && i < late.size(); ++i) {
      late[i] += result.late[i];
    }
  }
  const uint64_t counted = total.packets + total.failed;
  total.late_p50_us = bucketPercentile(late, counted, 0.5);
  total.late_p99_us = bucketPercentile(late, counted, 0.99);
  return total;
}

}  // namespace fleet
