#include "bounded_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace tavi_cli {

namespace {

using Clock = std::chrono::steady_clock;

// A request whose headers run past this is handed to httplib as it is,
// which refuses it (its own limits are 8 KiB for the request line and for
// each header line).
constexpr size_t kHeadLimit = 16 * 1024;
// Of a body, at most this much is gathered before a worker takes the request.
constexpr size_t kBodyLimit = 64 * 1024;

// Waits for `events` on `fd` until `until`; false when it did not come.
bool waitFor(int fd, short events, Clock::time_point until) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

void addressText(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The stream httplib reads a request from and writes its response to: it
// reads the bytes gathered for the request first, then the socket until
// the request's deadline; writes wait at most the write time-out for room.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string bytes, Clock::time_point deadline,
                   std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout,
                   std::atomic<uint64_t>& timed_out)
      : fd_(fd),
        bytes_(std::move(bytes)),
        deadline_(deadline),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        timed_out_(timed_out) {}

  // What came after the request: the start of the next one.
  std::string takeBuffered() {
    std::string rest = bytes_.substr(begin_);
    bytes_.clear();
    begin_ = 0;
    return rest;
  }

  bool is_readable() const override { return begin_ < bytes_.size() || waitReadable(); }

  bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ >= bytes_.size()) {
      bytes_.clear();
      begin_ = 0;
      if (!waitReadable()) {
        ++timed_out_;
        return -1;
      }
      char buffer[4096];
      const ssize_t n = receive(buffer, sizeof(buffer));
      if (n <= 0) {
        return n;
      }
      bytes_.assign(buffer, static_cast<size_t>(n));
    }
    const size_t n = std::min(size, bytes_.size() - begin_);
    std::memcpy(ptr, bytes_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // All of it, or -1 when the peer takes nothing for the write time-out.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) {
        return -1;
      }
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
          continue;
        }
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressText(address, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressText(address, ip, port);
    }
  }

  socket_t socket() const override { return fd_; }

 private:
  // Within the read time-out and the request's deadline, whichever ends
  // first: a byte now and then does not stretch the request.
  bool waitReadable() const {
    return waitFor(fd_, POLLIN, std::min(Clock::now() + read_timeout_, deadline_));
  }

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) {
        return n;
      }
    }
  }

  const int fd_;
  std::string bytes_;
  size_t begin_ = 0;
  const Clock::time_point deadline_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  std::atomic<uint64_t>& timed_out_;
};

std::chrono::microseconds duration(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// httplib's task queue: it runs process_and_close_socket() at once on the
// accepting thread, which only hands the socket to the gathering thread.
class BoundedHttpServer::Queue : public httplib::TaskQueue {
 public:
  explicit Queue(BoundedHttpServer& server) : server_(server) { server_.start(); }
  ~Queue() override { server_.shutdownAll(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_.shutdownAll(); }

 private:
  BoundedHttpServer& server_;
};

BoundedHttpServer::BoundedHttpServer(size_t workers, size_t max_waiting,
                                     std::chrono::milliseconds request_time)
    : workers_(workers), max_waiting_(max_waiting), request_time_(request_time) {
  new_task_queue = [this] { return new Queue(*this); };
}

BoundedHttpServer::~BoundedHttpServer() {
  shutdownAll();
}

int BoundedHttpServer::bindLoopback(const std::string& host, uint16_t port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound > 0) {
    // Listening already: this only sets the queue's length.
    ::listen(svr_sock_, SOMAXCONN);
  }
  return bound;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  admit(Connection{sock, {}, keep_alive_max_count_, {}});
  return true;
}

void BoundedHttpServer::start() {
  stopping_ = false;
  jobs_closed_ = false;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  gatherer_ = std::thread([this] { gather(); });
  for (size_t i = 0; i < workers_; ++i) {
    worker_threads_.emplace_back([this] { work(); });
  }
}

void BoundedHttpServer::shutdownAll() {
  if (!gatherer_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(admitted_mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  gatherer_.join();
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_closed_ = true;
  }
  jobs_changed_.notify_all();
  for (auto& thread : worker_threads_) {
    thread.join();
  }
  worker_threads_.clear();
  // Workers done: none hands a connection back any more.
  for (const Connection& connection : admitted_) {
    closeSocket(connection.fd);
  }
  admitted_.clear();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

void BoundedHttpServer::admit(Connection connection) {
  {
    std::lock_guard lock(admitted_mutex_);
    if (!stopping_) {
      connection.since = Clock::now();
      admitted_.push_back(std::move(connection));
      connection.fd = -1;
    }
  }
  if (connection.fd >= 0) {
    closeSocket(connection.fd);
    return;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

bool BoundedHttpServer::ready(const std::string& bytes) const {
  size_t head = bytes.find("\r\n\r\n");
  head = head == std::string::npos ? bytes.find("\n\n") : head;
  if (head == std::string::npos) {
    return bytes.size() >= kHeadLimit;
  }
  const size_t head_end = head + (bytes[head] == '\r' ? 4 : 2);
  // The body it announces, when httplib would read one; past what is worth
  // gathering httplib reads (or refuses) the rest itself, within the
  // request's deadline.
  const size_t body_limit = std::min(payload_max_length_, kBodyLimit);
  size_t body = 0;
  bool chunked = false;
  size_t line = bytes.find('\n') + 1;
  while (line < head_end) {
    size_t next = bytes.find('\n', line);
    next = next == std::string::npos || next > head_end ? head_end : next + 1;
    const std::string field = bytes.substr(line, next - line);
    line = next;
    const size_t colon = field.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = lower(trimmed(field.substr(0, colon)));
    if (name == "transfer-encoding") {
      chunked = true;
    } else if (name == "content-length") {
      const std::string value = trimmed(field.substr(colon + 1));
      if (value.empty() || value.size() > 12 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return true;  // httplib refuses it
      }
      body = static_cast<size_t>(std::stoull(value));
    }
  }
  const size_t gathered = bytes.size() - head_end;
  if (chunked) {
    // Up to the last chunk (trailers are not waited for).
    return gathered >= body_limit || bytes.compare(head_end, 5, "0\r\n\r\n") == 0 ||
           bytes.find("\r\n0\r\n\r\n", head_end) != std::string::npos;
  }
  return gathered >= std::min(body, body_limit);
}

void BoundedHttpServer::gather() {
  // Oldest first: connections are admitted, and stamped, in order.
  std::vector<Connection> waiting;
  std::vector<pollfd> polled;
  while (true) {
    {
      std::lock_guard lock(admitted_mutex_);
      if (stopping_) {
        break;
      }
      for (Connection& connection : admitted_) {
        waiting.push_back(std::move(connection));
      }
      admitted_.clear();
    }
    // Past the bound the longest waiting give way.
    if (waiting.size() > max_waiting_) {
      const size_t excess = waiting.size() - max_waiting_;
      for (size_t i = 0; i < excess; ++i) {
        closeSocket(waiting[i].fd);
      }
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
      connections_evicted_ += excess;
    }
    // Hand on what is in, close what is overdue.
    const auto now = Clock::now();
    auto next_deadline = now + std::chrono::seconds(60);
    std::vector<Connection> kept;
    kept.reserve(waiting.size());
    for (Connection& connection : waiting) {
      const auto deadline =
          connection.bytes.empty()
              ? std::min(connection.since + std::chrono::seconds(keep_alive_timeout_sec_),
                         connection.since + request_time_)
              : connection.since + request_time_;
      if (!connection.bytes.empty() && ready(connection.bytes)) {
        {
          std::lock_guard lock(jobs_mutex_);
          jobs_.push_back(std::move(connection));
        }
        jobs_changed_.notify_one();
      } else if (deadline <= now) {
        if (!connection.bytes.empty()) {
          ++requests_timed_out_;
        }
        closeSocket(connection.fd);
      } else {
        next_deadline = std::min(next_deadline, deadline);
        kept.push_back(std::move(connection));
      }
    }
    waiting = std::move(kept);

    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Connection& connection : waiting) {
      polled.push_back(pollfd{connection.fd, POLLIN, 0});
    }
    if (wake_fd_ < 0) {
      // No eventfd: look for newcomers now and then instead.
      next_deadline = std::min(next_deadline, Clock::now() + std::chrono::milliseconds(20));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
    if (::poll(polled.data(), polled.size(),
               static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
      continue;
    }
    if (polled[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof(count));
    }
    // Read what came; a connection its client closed is closed here.
    std::vector<Connection> open;
    open.reserve(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      Connection& connection = waiting[i];
      if (polled[i + 1].revents == 0) {
        open.push_back(std::move(connection));
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        connection.bytes.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeSocket(connection.fd);
        continue;
      }
      open.push_back(std::move(connection));
    }
    waiting = std::move(open);
  }
  for (const Connection& connection : waiting) {
    closeSocket(connection.fd);
  }
}

void BoundedHttpServer::work() {
  while (true) {
    Connection connection;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_changed_.wait(lock, [this] { return !jobs_.empty() || jobs_closed_; });
      if (jobs_closed_) {
        for (const Connection& queued : jobs_) {
          closeSocket(queued.fd);
        }
        jobs_.clear();
        return;
      }
      connection = std::move(jobs_.front());
      jobs_.pop_front();
    }
    answer(std::move(connection));
  }
}

void BoundedHttpServer::answer(Connection connection) {
  ConnectionStream stream(connection.fd, std::move(connection.bytes),
                          connection.since + request_time_,
                          duration(read_timeout_sec_, read_timeout_usec_),
                          duration(write_timeout_sec_, write_timeout_usec_), requests_timed_out_);
  bool closed = false;
  const bool ok = process_request(stream, connection.requests_left == 1, closed, nullptr);
  if (!ok || closed || connection.requests_left <= 1 || svr_sock_ == INVALID_SOCKET) {
    closeSocket(connection.fd);
    return;
  }
  // Kept alive: its next request is gathered like a new one, holding no
  // worker while it comes.
  admit(Connection{connection.fd, stream.takeBuffered(), connection.requests_left - 1, {}});
}

}  // namespace tavi_cli
