#pragma once

// BoundedHttpServer: a cpp-httplib server that clients sending their
// requests slowly cannot take over. httplib reads a request on one worker of
// a fixed pool with a time-out per read, which every byte restarts, and
// queues further connections behind the busy workers: a few connections
// trickling a header byte now and then hold every worker while everyone
// else's requests wait. Here
//  - connections waiting for a request hold no worker: one thread collects
//    the bytes of every waiting connection (poll) and hands a connection to
//    a worker only once its request (headers and announced body) is in, so
//    workers only ever answer requests;
//  - a request must be in within `request_time` of the moment the server
//    begins waiting for it (the accept, or the end of the previous response
//    on a kept-alive connection); a connection past it is closed;
//  - at most `max_waiting` connections wait at once; a newer one closes the
//    one that has waited longest.
// Requests are then answered by httplib as ever, streaming responses
// included, on `workers` threads.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavi_cli {

class BoundedHttpServer : public httplib::Server {
 public:
  BoundedHttpServer(size_t workers, size_t max_waiting, std::chrono::milliseconds request_time);
  ~BoundedHttpServer() override;

  // httplib's bind, then room in the kernel's queue of connections not yet
  // accepted (httplib asks for 5: a burst of connects beyond it waits for a
  // SYN resend, a second or more). Returns the port, or -1.
  int bindLoopback(const std::string& host, uint16_t port);

  uint64_t requestsTimedOut() const { return requests_timed_out_.load(); }
  uint64_t connectionsEvicted() const { return connections_evicted_.load(); }

 private:
  class Queue;
  struct Connection {
    int fd = -1;
    std::string bytes;  // received, not yet read by httplib
    size_t requests_left = 0;
    std::chrono::steady_clock::time_point since;  // waiting for a request since
  };

  bool process_and_close_socket(socket_t sock) override;
  void start();
  void shutdownAll();
  void admit(Connection connection);
  void gather();
  void work();
  void answer(Connection connection);
  bool ready(const std::string& bytes) const;

  const size_t workers_;
  const size_t max_waiting_;
  const std::chrono::milliseconds request_time_;

  // Connections handed to the gathering thread (new or kept alive).
  std::mutex admitted_mutex_;
  std::vector<Connection> admitted_;
  bool stopping_ = false;
  int wake_fd_ = -1;
  std::thread gatherer_;

  // Connections whose request is in, for the workers.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Connection> jobs_;
  bool jobs_closed_ = false;
  std::vector<std::thread> worker_threads_;

  std::atomic<uint64_t> requests_timed_out_{0};
  std::atomic<uint64_t> connections_evicted_{0};
};

}  // namespace tavi_cli
