// Discovery answers over real multicast, only inside a network namespace that
// this test creates for itself (skipped where namespaces are unavailable).
// Nothing here can reach another machine: the namespace has only its own
// loopback interface.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::SimulatorConfig;

// Moves the calling thread into a fresh network namespace with its loopback
// interface up. Threads it starts afterwards live there too.
std::string enterNetworkNamespace() {
  // Changes only the calling thread, which is why the test runs this on a thread of its own: the
  // rest of the process keeps its normal network. A refusal, as for a user without the needed
  // privilege, comes back as text and turns into a skip.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST;
  const int rc = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  ::close(fd);
  // An empty string means success, and the caller tests for exactly that. Other text is the reason
  // shown when the test is skipped.
  return rc == 0 ? "" : std::string("bring lo up: ") + std::strerror(errno);
}

// A host-side mDNS socket like the library's: 0.0.0.0:5353, address reuse,
// the group joined on 127.0.0.1, multicast sent through loopback.
class MdnsAsker {
 public:
  // A socket belongs to the namespace of the thread that creates it, so an asker has to be
  // constructed after enterNetworkNamespace() on that same thread.
  MdnsAsker() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Address reuse has to be set before bind, because port 5353 is shared with the simulator in
    // the same namespace.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    ip_mreq m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    // From here on a step runs only if the earlier ones succeeded, so ok_ ends up true only for a
    // socket that is bound, joined to the group and set to send through loopback.
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface,
                              sizeof(m.imr_interface)) == 0;
  }
  ~MdnsAsker() { ::close(fd_); }
  bool ok() const { return ok_; }

  // The send result is ignored. A query that was not sent shows up as an empty result from
  // answer().
  void ask(const Bytes& query) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // The next response (QR bit set), skipping queries looped back to us.
  std::optional<std::pair<Bytes, std::string>> answer() const {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      // The three seconds apply to one wait, not to the whole call: a skipped datagram starts a
      // new wait. A timeout and a poll error both end in an empty result.
      if (::poll(&p, 1, 3000) <= 0) {
        return std::nullopt;
      }
      Bytes buffer(2048);
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // Drops datagrams shorter than a DNS header and also a failed receive, where n is -1. This
      // must come before the resize, since -1 cast to size_t would ask for an enormous buffer.
      if (n < 12) {
        continue;
      }
      buffer.resize(static_cast<size_t>(n));
      // The asker is a member of the group it sends to, so its own query comes back to it. The top
      // bit of byte 2 is clear in a query and set in a response.
      if ((buffer[2] & 0x80) == 0) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      return std::make_pair(buffer, std::string(text));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// One PTR question for _kivora_udp.local in 35 bytes: a 12-byte header, labels of 11 and 5
// characters with their length bytes, a zero, type 12 and class 1. The top bit of the class asks
// for a unicast reply.
Bytes query(bool unicast) {
  return {0x00, 0x00,
          0x00, 0x00,
          0x00, 0x01,
          0x00, 0x00,
          0x00, 0x00,
          0x00, 0x00,
          0x0B, '_',
          'k',  'i',
          'v',  'o',
          'r',  'a',
          '_',  'u',
          'd',  'p',
          0x05, 'l',
          'o',  'c',
          'a',  'l',
          0x00, 0x00,
          0x0C, static_cast<uint8_t>(unicast ? 0x80 : 0x00),
          0x01};
}

// The SRV record's port, found by walking the answer written by the
// simulator: 12-byte header, PTR record, then the SRV record.
std::optional<uint16_t> srvPort(const Bytes& answer) {
  size_t pos = 12;
  // Understands plain length-prefixed labels, not compression pointers, so it relies on the
  // simulator writing its names out in full.
  auto skipName = [&] {
    while (pos < answer.size() && answer[pos] != 0) {
      pos += static_cast<size_t>(answer[pos]) + 1;
    }
    ++pos;
  };
  for (int record = 0; record < 2 && pos < answer.size(); ++record) {
    skipName();
    // Type, class, time to live and data length take 10 bytes after the name. They must all be
    // present before they are read.
    if (pos + 10 > answer.size()) {
      return std::nullopt;
    }
    const uint16_t type = static_cast<uint16_t>((answer[pos] << 8) | answer[pos + 1]);
    const size_t rdlength = static_cast<size_t>((answer[pos + 8] << 8) | answer[pos + 9]);
    // Type 33 is SRV. Its data starts at pos + 10 with two bytes of priority and two of weight,
    // which puts the port at pos + 14.
    if (type == 33 && pos + 16 <= answer.size()) {
      return static_cast<uint16_t>((answer[pos + 14] << 8) | answer[pos + 15]);
    }
    pos += 10 + rdlength;
  }
  return std::nullopt;
}

TEST(SimulatorMdns, AnswersServiceQueriesWithTheCommandPort) {
  std::string skip;
  std::optional<std::pair<Bytes, std::string>> unicast_answer;
  std::optional<std::pair<Bytes, std::string>> multicast_answer;
  uint16_t command_port = 0;
  uint64_t answers = 0;
  // The thread only stores results in the captured variables. They are checked after join(), when
  // nothing else writes them and a skip or failure can return from the test body itself.
  std::thread inside([&] {
    skip = enterNetworkNamespace();
    if (!skip.empty()) {
      return;
    }
    SimulatorConfig config;
    config.mdns = true;
    LidarSimulator sim(config);
    sim.start();
    command_port = sim.port();
    MdnsAsker asker;
    if (!asker.ok()) {
      skip = "no multicast on the namespace's loopback";
      return;
    }
    // The first answer is consumed before the second query goes out, so an answer cannot be
    // credited to the wrong query.
    asker.ask(query(true));
    unicast_answer = asker.answer();
    asker.ask(query(false));
    multicast_answer = asker.answer();
    // Gives the counter up to two seconds to reach 2, so the check does not depend on it being
    // updated by the time the answer arrives.
    sim.waitFor([](auto& c) { return c.mdns_answers >= 2; }, std::chrono::seconds(2));
    answers = sim.counters().mdns_answers;
  });
  inside.join();
  if (!skip.empty()) {
    GTEST_SKIP() << "network namespace unavailable: " << skip;
  }
  for (const auto* answer : {&unicast_answer, &multicast_answer}) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->second, "127.0.0.1") << "the answer comes from the lidar's address";
    EXPECT_EQ(srvPort((*answer)->first), command_port);
  }
  EXPECT_GE(answers, 2u);
}

}  // namespace
