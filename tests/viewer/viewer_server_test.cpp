// The viewer's HTTP server on its own: where it listens, what it serves, and
// how it treats a client that does not keep up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "view/view_server.h"
#include "view/view_status.h"

namespace {

using namespace std::chrono_literals;
using tavi_cli::ViewServer;

// A plain TCP client on 127.0.0.1 that sends one request.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& request, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (connected_) {
      connected_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request.size());
    }
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes, `wanted` has come (when given) or `limit`
  // has passed.
  std::string readFor(std::chrono::milliseconds limit, const std::string& wanted = "") {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (wanted.empty() || out.find(wanted) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) {
        break;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads up to `limit` bytes or until the peer closes or goes quiet.
  std::string read(size_t limit) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof(buf), limit - out.size()), 0);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// GET `path`, naming the server as `host` (127.0.0.1:port when empty).
std::string get(uint16_t port, const std::string& path, const std::string& host = "") {
  const std::string named = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  RawClient client(port,
                   "GET " + path + " HTTP/1.1\r\nHost: " + named + "\r\nConnection: close\r\n\r\n");
  return client.connected() ? client.read(1 << 20) : std::string();
}

// Connections that send their request one byte at a time and never finish
// it: each gets the next byte of an endless header every `interval`. One
// the server closes is opened again (a bounded number of times), so that
// `count` of them stay open as far as the server lets them.
class TricklingClients {
 public:
  TricklingClients(uint16_t port, int count, std::chrono::milliseconds interval)
      : port_(port), fds_(static_cast<size_t>(count), -1), sent_(fds_.size(), 0) {
    for (size_t i = 0; i < fds_.size(); ++i) {
      open(i);
    }
    thread_ = std::thread([this, interval] { run(interval); });
  }
  ~TricklingClients() {
    done_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  int opened() const { return opened_; }
  // Bytes sent to every connection so far.
  int rounds() const { return rounds_; }
  int closedByServer() const { return closed_by_server_; }

 private:
  void open(size_t slot) {
    fds_[slot] = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fds_[slot], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    sent_[slot] = 0;
    ++opened_;
  }
  char nextByte(size_t slot) {
    static const std::string start = "GET /status HTTP/1.1\r\nX-Slow: ";
    const size_t at = sent_[slot]++;
    return at < start.size() ? start[at] : 'a';
  }
  void run(std::chrono::milliseconds interval) {
    // Bounded in time and in reconnections, whatever the server does.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int reopen_budget = 64 * static_cast<int>(fds_.size());
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        char probe = 0;
        const ssize_t n = ::recv(fds_[i], &probe, 1, MSG_DONTWAIT);
        const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        const char byte = nextByte(i);
        if (closed || ::send(fds_[i], &byte, 1, MSG_NOSIGNAL) != 1) {
          ++closed_by_server_;
          ::close(fds_[i]);
          fds_[i] = -1;
          if (reopen_budget-- > 0) {
            open(i);
          }
        }
      }
      ++rounds_;
      // The trickle's pace: slow clients are what is tested.
      std::this_thread::sleep_for(interval);
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::vector<size_t> sent_;
  std::atomic<int> opened_{0};
  std::atomic<int> rounds_{0};
  std::atomic<int> closed_by_server_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// GET `path` waiting at most `limit` for the whole answer (the server closes
// the connection after it).
std::string getWithin(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  RawClient client(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n");
  return client.connected() ? client.readFor(limit) : std::string();
}

int statusCode(const std::string& response) {
  int code = 0;
  std::sscanf(response.c_str(), "HTTP/1.1 %d", &code);
  return code;
}

tavi_lidar::LidarScan roomScan(size_t points, uint16_t range_mm) {
  tavi_lidar::LidarScan scan;
  scan.start_angle = 0.0;
  scan.angle_resolution = 360.0 / static_cast<double>(points);
  scan.ranges.assign(points, range_mm);
  scan.intensities.assign(points, 120);
  return scan;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

TEST(ViewServer, ListensOnLoopbackOnly) {
  ViewServer server;
  const uint16_t port = server.start(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  // Every listening socket of that port, from the kernel's table.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), "%04X", port);
  int listeners = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == wanted) {
      ++listeners;
      EXPECT_EQ(local.substr(0, local.find(':')), "0100007F") << line;
    }
  }
  EXPECT_EQ(listeners, 1);
  // Nothing on the IPv6 side either.
  std::ifstream table6("/proc/net/tcp6");
  while (std::getline(table6, line)) {
    EXPECT_EQ(line.find(std::string(":") + wanted + " "), std::string::npos) << line;
  }
}

// Two viewers on one port once both listened, and the kernel handed each
// request to one or the other.
TEST(ViewServer, APortAnotherViewerListensOnIsRefusedByName) {
  ViewServer first;
  const uint16_t port = first.start(0);
  ASSERT_NE(port, 0);
  ViewServer second;
  try {
    second.start(port);
    FAIL() << "a second server listens on " << port;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port) + " is in use"),
              std::string::npos)
        << e.what();
  }
  // The first goes on serving; after it stops, the port is free again.
  first.stop();
  EXPECT_EQ(second.start(port), port);
}

TEST(ViewServer, ServesThePageStatusAndStreamAndNothingElse) {
  ViewServer server;
  const uint16_t port = server.start(0);
  server.publishStatus(R"({"identity":{"model":"TQ410"}})");

  const std::string page = get(port, "/");
  EXPECT_EQ(statusCode(page), 200);
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.find("id=\"frames\""), std::string::npos);
  EXPECT_NE(page.find("<canvas"), std::string::npos);
  // Self-contained: nothing fetched from elsewhere.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);

  const std::string status = get(port, "/status");
  EXPECT_EQ(statusCode(status), 200);
  EXPECT_NE(status.find(R"({"identity":{"model":"TQ410"}})"), std::string::npos);

  // Only this machine's own names for the server.
  EXPECT_EQ(statusCode(get(port, "/", "localhost:" + std::to_string(port))), 200);
  for (const std::string& host : {std::string("attacker.example:") + std::to_string(port),
                                  std::string("127.0.0.1"), std::string("127.0.0.1:1")}) {
    EXPECT_EQ(statusCode(get(port, "/", host)), 403) << host;
    EXPECT_EQ(statusCode(get(port, "/status", host)), 403) << host;
  }

  for (const char* path : {"/nope", "/events/x", "/index.html", "/../etc/passwd", "/status/"}) {
    EXPECT_EQ(statusCode(get(port, path)), 404) << path;
  }

  // The stream: the status first, then each published scan.
  RawClient stream(port,
                   "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(stream.connected());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server.counters().streams_open == 1; }, 5s));
  server.publishScan(roomScan(4, 2000), 7);
  // Up to the scan's last field: the stream's pings would keep a read that
  // waits for silence going.
  const std::string events = stream.readFor(5s, "\"i\":\"eAB4AHgAeAA=\"}");
  EXPECT_NE(events.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(events.find("event: status\ndata: {\"identity\""), std::string::npos);
  // Four ranges of 2000 mm (D0 07) and intensities of 120 (78 00), base64.
  EXPECT_NE(events.find("event: scan\ndata: {\"id\":7,\"start\":0,\"res\":90,\"n\":4,"
                        "\"r\":\"0AfQB9AH0Ac=\",\"i\":\"eAB4AHgAeAA=\"}"),
            std::string::npos)
      << events;
}

TEST(ViewServer, AnswersRequestsHoweverTheirBytesCome) {
  ViewServer server;
  const uint16_t port = server.start(0);
  server.publishStatus(R"({"ok":1})");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get_status = "GET /status HTTP/1.1\r\n" + host + "\r\n";
  const std::string get_last = "GET /status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 50 ms apart
    int answers;
  };
  const Case cases[] = {
      {"kept alive", {get_status, get_last}, 2},
      {"pipelined", {get_status + get_status + get_last}, 3},
      {"in pieces", {"GET /sta", "tus HTTP/1.1\r\n" + host, "Connection: close\r\n\r\n"}, 1},
      {"with a body",
       {"POST /status HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nab", "cde" + get_last},
       2},
      {"with a chunked body",
       {"POST /status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nab",
        "c\r\n0\r\n\r\n" + get_last},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port, c.pieces.front());
    ASSERT_TRUE(client.connected());
    for (size_t i = 1; i < c.pieces.size(); ++i) {
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.send(c.pieces[i]));
    }
    const std::string answers = client.readFor(5s);
    int count = 0;
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.answers) << answers;
    EXPECT_NE(answers.find(R"({"ok":1})"), std::string::npos) << answers;
  }
}

TEST(ViewServer, SlowClientsSkipRevolutionsWithoutHoldingThem) {
  ViewServer server;
  const uint16_t port = server.start(0);
  // One client that never reads, one that reads a little now and then.
  RawClient stalled(
      port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 4096);
  RawClient slow(
      port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 4096);
  ASSERT_TRUE(stalled.connected() && slow.connected());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server.counters().streams_open == 2; }, 5s));

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      slow.read(2048);
      std::this_thread::sleep_for(20ms);
    }
  });
  // 300 revolutions of 36000 points, some 190 KB each on the wire: queued for
  // the two clients they would come to over 100 MB.
  const tavi_lidar::LidarScan scan = roomScan(36000, 5000);
  const long before = residentKiB();
  for (uint16_t id = 1; id <= 300; ++id) {
    server.publishScan(scan, id);  // never waits for a client
    std::this_thread::sleep_for(2ms);
  }
  const long growth_kib = residentKiB() - before;
  // Skips are counted when the slow client takes its next revolution, once
  // the one it is writing has gone out: give it the time to get there.
  EXPECT_TRUE(tavi_test::waitUntil([&] { return server.counters().scans_skipped > 0; }, 10s));
  done = true;
  reader.join();

  const auto counters = server.counters();
  EXPECT_EQ(counters.scans_published, 300U);
  EXPECT_LT(counters.scans_sent, 100U);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: resident size says
  // nothing there.
  (void)growth_kib;
#else
  EXPECT_LT(growth_kib, 32 * 1024) << "resident memory grew by " << growth_kib << " KiB";
#endif
  server.stop();  // ends both streams, even the one stuck writing
}

TEST(ViewServer, TooManyStreamsAreRefused) {
  ViewServer server;
  const uint16_t port = server.start(0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < ViewServer::kMaxStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(
        port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  }
  ASSERT_TRUE(tavi_test::waitUntil(
      [&] { return server.counters().streams_open == ViewServer::kMaxStreams; }, 5s));
  EXPECT_EQ(statusCode(get(port, "/events")), 503);
  EXPECT_EQ(statusCode(get(port, "/")), 200);  // the page still loads
}

TEST(ViewServer, ARequestTrickledInIsCutOffAtItsDeadline) {
  ViewServer server;
  const uint16_t port = server.start(0);
  const auto opened = std::chrono::steady_clock::now();
  TricklingClients slow(port, 1, 200ms);
  // Every byte comes well within the read time-out; the request as a whole
  // still has to be in within its time.
  ASSERT_TRUE(tavi_test::waitUntil([&] { return slow.closedByServer() > 0; }, 15s))
      << "a request sent one byte per 200 ms was still read after 15 s";
  EXPECT_GE(server.counters().requests_timed_out, 1U);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - opened);
  std::printf("trickled request closed after %lld ms\n", static_cast<long long>(took.count()));
}

TEST(ViewServer, SlowConnectionsDoNotShutOutOtherClients) {
  ViewServer server;
  const uint16_t port = server.start(0);
  server.publishStatus(R"({"identity":{"model":"TQ410"}})");
  RawClient stream(port,
                   "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(tavi_test::waitUntil([&] { return server.counters().streams_open == 1; }, 5s));

  // As many slow connections as a pool of workers would have to serve, and
  // more than may wait at once.
  for (const int count : {64, ViewServer::kMaxWaiting + 64}) {
    SCOPED_TRACE(count);
    TricklingClients slow(port, count, 200ms);
    ASSERT_TRUE(tavi_test::waitUntil([&] { return slow.rounds() >= 5; }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    const std::string status = getWithin(port, "/status", 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf(
        "/status beside %d slow connections: %lld ms (%d opened, %d closed by the server)\n", count,
        static_cast<long long>(took.count()), slow.opened(), slow.closedByServer());
    EXPECT_EQ(statusCode(status), 200) << "no answer within 5 s";
    EXPECT_NE(status.find(R"({"identity":{"model":"TQ410"}})"), std::string::npos);
    EXPECT_EQ(statusCode(getWithin(port, "/", 5s)), 200);

    // The page's stream goes on.
    const auto id = static_cast<uint16_t>(count);
    server.publishScan(roomScan(4, 2000), id);
    const std::string scan_event = "event: scan\ndata: {\"id\":" + std::to_string(id) + ",";
    const std::string events = stream.readFor(5s, scan_event);
    EXPECT_NE(events.find(scan_event), std::string::npos) << events;
    EXPECT_EQ(server.counters().streams_open, 1U);
  }
  EXPECT_GT(server.counters().connections_evicted, 0U);
  const auto stopping = std::chrono::steady_clock::now();
  server.stop();
  std::printf("stop took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopping)
                                         .count()));
}

TEST(ViewStatus, EscapesTextFromTheLidar) {
  tavi_cli::ViewStatus status;
  status.identity.model = "TQ\"410\\\n";
  status.identity.serial_number = "S1";
  status.rate = 15.0;
  status.figures.revolutions = 3;
  const std::string json = tavi_cli::viewStatusJson(status);
  EXPECT_NE(json.find(R"("model":"TQ\"410\\\u000a")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("kernel_drops":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("rate":15.000)"), std::string::npos) << json;

  // The device's own counts, kernel drops summed over the sockets that
  // report them.
  tavi_lidar::DeviceStatistics statistics;
  statistics.revolutions_incomplete = 4;
  statistics.revolutions_missing = 2;
  statistics.channels.resize(3);
  statistics.channels[0].kernel_drops_available = true;
  statistics.channels[0].kernel_drops = 5;
  statistics.channels[1].kernel_drops = 100;  // not reported by the kernel
  statistics.channels[2].kernel_drops_available = true;
  statistics.channels[2].kernel_drops = 6;
  tavi_cli::takeDeviceStatistics(status, statistics);
  const std::string with_device = tavi_cli::viewStatusJson(status);
  EXPECT_NE(with_device.find(R"("incomplete":4,"missing":2,"kernel_drops":11)"), std::string::npos)
      << with_device;
}

}  // namespace
