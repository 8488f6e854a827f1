// Transport figures on loopback:
// - datagrams per second delivered to the on-data callback by one engine,
//   beside a bare blocking recvfrom loop in the same run, both fed by the
//   same senders (bounded in count and time); and the CPU time the receiving
//   thread spent per datagram, which gives its capacity independently of how
//   fast the senders are;
// - allocations made on the loop thread while streaming (expected: none);
// - resident memory of an engine with 1 and with 5 channels.
//
// Everything stays on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "support/allocation_counter.h"

namespace {

using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;
using tavi_lidar::detail::NetworkComm;
using Clock = std::chrono::steady_clock;

// At most 2 x 200000 datagrams of 512 bytes, about 205 MB of payload, are sent in one run; the
// time limit cuts this short when the senders are slow.
constexpr size_t kDatagramSize = 512;
constexpr int kSenders = 2;
constexpr size_t kDatagramsPerSender = 200000;
constexpr auto kSendTimeLimit = std::chrono::seconds(4);
// Silence of this length ends a run for both receivers: as the socket timeout of the bare loop and
// as the polling interval of the engine run. It also lengthens each run by at least that much, but
// not the measured span, which stops at the last delivery.
constexpr auto kQuietTime = std::chrono::milliseconds(200);
constexpr int kRounds = 3;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Port 0 lets the kernel pick a free port, which portOf() reads back. The caller owns the
// descriptor and closes it; a failed socket or bind ends the whole process, so callers need no
// check.
int boundUdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Blasts datagrams at 127.0.0.1:port from kSenders sockets bound to
// 127.0.0.1; returns the number sent.
size_t blast(uint16_t port) {
  std::atomic<size_t> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([port, &sent] {
      const int fd = boundUdpSocket();
      const sockaddr_in target = loopback(port);
      std::vector<char> payload(kDatagramSize, 'x');
      const auto deadline = Clock::now() + kSendTimeLimit;
      size_t count = 0;
      for (; count < kDatagramsPerSender; ++count) {
        // The clock is read once per 1024 datagrams to keep its cost out of the send loop, so a
        // sender may pass the deadline by up to 1023 sends.
        if ((count & 1023) == 0 && Clock::now() > deadline) {
          break;
        }
        // A datagram dropped because the receiver's buffer is full still counts as sent, which is
        // why print() can show the loss as delivered over sent.
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof(target));
      }
      sent.fetch_add(count);
      close(fd);
    });
  }
  for (auto& thread : senders) {
    thread.join();
  }
  return sent.load();
}

struct Result {
  size_t sent = 0;
  size_t delivered = 0;
  double seconds = 0;      // first to last delivery
  double cpu_seconds = 0;  // of the receiving thread, over the whole run
  // The largest size_t marks "not measured": the bare loop leaves it so, and print() then omits
  // the allocation figure.
  size_t allocations = static_cast<size_t>(-1);
  // For example, 300000 deliveries in 1.5 s give 200000/s. With one delivery or none the span is
  // zero and so is the rate.
  double rate() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
  double cpuNanosPerDatagram() const {
    return delivered ? 1e9 * cpu_seconds / static_cast<double>(delivered) : 0;
  }
};

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

Result runBareRecvfrom() {
  const int fd = boundUdpSocket();
  // The 200 ms become 200000 in tv_usec, a field that must stay below one million, so kQuietTime
  // has to remain under a second here.
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kQuietTime).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  Result result;
  // The receiver fills every field but sent, which this thread writes meanwhile; they are distinct
  // members, and join() comes before the result is returned.
  std::thread receiver([fd, &result] {
    std::vector<char> buffer(65536);
    Clock::time_point first;
    Clock::time_point last;
    bool started = false;
    const double cpu_start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    while (true) {
      sockaddr_in source{};
      socklen_t length = sizeof(source);
      const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
      if (got < 0) {
        if (started) {
          break;  // quiet: the senders are done
        }
        continue;
      }
      last = Clock::now();
      if (!started) {
        started = true;
        first = last;
      }
      ++result.delivered;
    }
    // Both times are set by now, since the loop is left only after a first datagram.
    result.seconds = std::chrono::duration<double>(last - first).count();
    result.cpu_seconds = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
  });
  result.sent = blast(portOf(fd));
  receiver.join();
  close(fd);
  return result;
}

Result runEngine() {
  // The peer address is what the senders use as source; its port is unused.
  NetworkComm comm(LidarProtocolType::UDP);
  comm.createSingleChannel("127.0.0.1", 9);
  comm.runLoop();
  // Loop-thread state, read after flush().
  size_t delivered = 0;
  size_t first_allocations = 0;
  size_t last_allocations = 0;
  Clock::time_point first;
  Clock::time_point last;
  clockid_t loop_clock{};
  double cpu_start = 0;
  std::atomic<size_t> progress{0};
  // Runs on the loop thread. The variables it captures are plain, except progress, so this
  // function reads them only once the traffic has stopped and flush() has returned.
  comm.setOnDataCallback([&](const uint8_t*, size_t) {
    last = Clock::now();
    last_allocations = tavi_test::threadAllocationCount();
    // The first delivery sets the baselines, leaving engine start-up and the idle wait out of the
    // CPU time and the allocation count.
    if (delivered++ == 0) {
      first = last;
      first_allocations = last_allocations;
      // CLOCK_THREAD_CPUTIME_ID names the calling thread only. This clock id lets the main thread
      // read the loop thread's CPU time later, as long as that thread still lives.
      pthread_getcpuclockid(pthread_self(), &loop_clock);
      cpu_start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
    progress.store(delivered, std::memory_order_relaxed);
  });
  Result result;
  result.sent = blast(comm.getSingleChannelInfo()->local_port);
  size_t seen = progress.load();
  // blast() has returned, so only queued datagrams remain. The wait ends once the count stays the
  // same across one quiet interval.
  do {
    seen = progress.load();
    std::this_thread::sleep_for(kQuietTime);
  } while (progress.load() != seen);
  comm.flush();
  result.delivered = delivered;
  result.seconds = std::chrono::duration<double>(last - first).count();
  // Without a delivery loop_clock was never filled in, hence the guard.
  result.cpu_seconds = delivered ? cpuSeconds(loop_clock) - cpu_start : 0;
  // Both counts were taken inside the callback, so the difference spans first to last delivery and
  // is 0 for a single datagram.
  result.allocations = last_allocations - first_allocations;
  return result;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // A line such as "VmRSS:  5120 kB" yields 5120: stol skips the leading blanks and stops at
      // the unit.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Resident memory added by an engine with `channels` channels, measured in a
// child process so that earlier allocations do not blur the figure.
long engineResidentKiB(int channels) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return -1;
  }
  // main() measures memory before it starts any sender or receiver thread; fork copies only the
  // calling thread, so keep this order.
  const pid_t child = fork();
  if (child == 0) {
    const long before = residentKiB();
    long delta = -1;
    {
      NetworkComm comm(LidarProtocolType::UDP);
      if (channels == 1) {
        comm.createSingleChannel("127.0.0.1", 9);
      } else {
        // Channel types are taken by number from 0, so 5 channels use the values 0 to 4.
        for (int type = 0; type < channels; ++type) {
          comm.createChannel(static_cast<LidarChannelType>(type), "127.0.0.1", 9);
        }
      }
      comm.runLoop();
      comm.flush();
      // Read while the engine is still in scope, or its memory might already have been released.
      delta = residentKiB() - before;
    }
    if (write(pipe_fds[1], &delta, sizeof(delta)) != sizeof(delta)) {
      _exit(1);
    }
    // _exit skips the stdio flush; otherwise heading text still buffered from the parent would be
    // printed a second time.
    _exit(0);
  }
  long delta = -1;
  if (read(pipe_fds[0], &delta, sizeof(delta)) != sizeof(delta)) {
    delta = -1;
  }
  waitpid(child, nullptr, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  return delta;
}

void print(const char* name, const Result& r) {
  std::printf(
      "  %-16s sent %8zu  delivered %8zu (%5.1f%%)  over %6.3f s  -> %8.0f datagrams/s, "
      "%5.0f ns CPU each",
      name, r.sent, r.delivered,
      r.sent ? 100.0 * static_cast<double>(r.delivered) / static_cast<double>(r.sent) : 0.0,
      r.seconds, r.rate(), r.cpuNanosPerDatagram());
  if (r.allocations != static_cast<size_t>(-1)) {
    std::printf("  loop-thread allocations: %zu", r.allocations);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  // The engine logs its channel creation; keep the figures readable.
  spdlog::set_level(spdlog::level::warn);

  std::printf("Resident memory of one engine (child process, after the loop runs):\n");
  for (int channels : {1, 5}) {
    const long kib = engineResidentKiB(channels);
    std::printf("  %d channel%s: %ld KiB (%.1f MiB)\n", channels, channels == 1 ? " " : "s", kib,
                static_cast<double>(kib) / 1024.0);
  }

  std::printf("\nUDP receive on loopback, %zu-byte datagrams, %d senders x %zu (limit %lld s):\n",
              kDatagramSize, kSenders, kDatagramsPerSender,
              static_cast<long long>(kSendTimeLimit.count()));
  std::vector<double> bare_rates;
  std::vector<double> engine_rates;
  std::vector<double> bare_cpu;
  std::vector<double> engine_cpu;
  for (int round = 0; round < kRounds; ++round) {
    std::printf(" round %d\n", round + 1);
    // Both receivers run back to back in each round, so a slow spell of the machine tends to
    // affect both.
    const Result bare = runBareRecvfrom();
    print("bare recvfrom", bare);
    const Result engine = runEngine();
    print("engine callback", engine);
    bare_rates.push_back(bare.rate());
    engine_rates.push_back(engine.rate());
    bare_cpu.push_back(bare.cpuNanosPerDatagram());
    engine_cpu.push_back(engine.cpuNanosPerDatagram());
  }
  // Takes a copy, leaving the caller's order alone. The list must not be empty; of three values
  // index 1 is picked, of an even number the upper middle one.
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double bare = median(bare_rates);
  const double engine = median(engine_rates);
  const double bare_ns = median(bare_cpu);
  const double engine_ns = median(engine_cpu);
  std::printf(
      "\nMedian delivered: bare recvfrom %.0f datagrams/s, engine %.0f datagrams/s (%.0f%%)\n",
      bare, engine, bare > 0 ? 100.0 * engine / bare : 0.0);
  // Capacity is the inverse of the CPU cost: 2000 ns per datagram means 500000 datagrams per
  // second on one fully busy thread.
  std::printf(
      "Median receiving-thread CPU: bare %.0f ns/datagram (capacity %.0f/s), engine %.0f "
      "ns/datagram (capacity %.0f/s)\n",
      bare_ns, bare_ns > 0 ? 1e9 / bare_ns : 0.0, engine_ns, engine_ns > 0 ? 1e9 / engine_ns : 0.0);
  return 0;
}
