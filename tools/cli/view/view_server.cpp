#include "view_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "base64.h"
#include "bounded_http_server.h"

namespace tavi_cli {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// How long a stream waits for news before it sends a keep-alive comment.
constexpr auto kStreamIdle = std::chrono::milliseconds(2000);
// Sleep of a stream between looks at the two mailboxes.
constexpr auto kStreamTick = std::chrono::milliseconds(50);

void appendU16Base64(std::string& out, const std::vector<uint16_t>& values, size_t count) {
  std::vector<uint8_t> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = i < values.size() ? values[i] : 0;
    bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  appendBase64(out, bytes.data(), bytes.size());
}

std::string number(double value) {
  if (!std::isfinite(value)) {
    return "0";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", value);
  return text;
}

// An SSE event whose data is one line of JSON (JSON text never holds a raw
// newline).
LatestEvent::Value sseEvent(const char* name, const std::string& json) {
  auto event = std::make_shared<std::string>();
  event->reserve(json.size() + 32);
  *event += "event: ";
  *event += name;
  *event += "\ndata: ";
  *event += json;
  *event += "\n\n";
  return event;
}

}  // namespace

std::string encodeScanEvent(const tavi_lidar::LidarScan& scan, uint16_t frame_id, int lidar) {
  const size_t count = scan.ranges.size();
  std::string json;
  json.reserve(64 + count * 6);
  json += "{";
  if (lidar >= 0) {
    json += "\"lidar\":" + std::to_string(lidar) + ",";
  }
  json += "\"id\":" + std::to_string(frame_id) + ",\"start\":" + number(scan.start_angle) +
          ",\"res\":" + number(scan.angle_resolution) + ",\"n\":" + std::to_string(count) +
          ",\"r\":\"";
  appendU16Base64(json, scan.ranges, count);
  json += "\",\"i\":\"";
  appendU16Base64(json, scan.intensities, count);
  json += "\"}";
  return json;
}

std::string encodeLidarsEvent(const std::vector<ViewLidar>& lidars, const std::string& base_frame) {
  const auto text = [](const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  std::string json = "{\"base\":" + text(base_frame) + ",\"lidars\":[";
  for (size_t i = 0; i < lidars.size(); ++i) {
    const ViewLidar& l = lidars[i];
    json += (i == 0 ? "{" : ",{");
    json += "\"name\":" + text(l.name) + ",\"frame\":" + text(l.frame_id) +
            ",\"mounted\":" + (l.mounted ? "true" : "false") + ",\"x\":" + number(l.x) +
            ",\"y\":" + number(l.y) + ",\"z\":" + number(l.z) + ",\"qx\":" + number(l.qx) +
            ",\"qy\":" + number(l.qy) + ",\"qz\":" + number(l.qz) + ",\"qw\":" + number(l.qw) + "}";
  }
  return json + "]}";
}

ViewServer::ViewServer() {
  scans_.push_back(std::make_unique<LatestEvent>());
}

void ViewServer::setLidars(std::vector<ViewLidar> lidars, const std::string& base_frame) {
  if (thread_.joinable() || lidars.empty()) {
    return;
  }
  scans_.clear();
  for (size_t i = 0; i < lidars.size(); ++i) {
    scans_.push_back(std::make_unique<LatestEvent>());
  }
  several_ = true;
  lidars_event_ = *sseEvent("lidars", encodeLidarsEvent(lidars, base_frame));
}

ViewServer::~ViewServer() {
  stop();
}

uint16_t ViewServer::start(uint16_t port) {
  if (thread_.joinable()) {
    return port_;
  }
  for (auto& scans : scans_) {
    scans->reopen();
  }
  status_.reopen();
  server_ = std::make_unique<BoundedHttpServer>(kWorkers, kMaxWaiting, kRequestTime);
  auto& server = *server_;
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(5, 0);
  // A client that takes nothing for this long is dropped (its page
  // reconnects); it also bounds how long stop() waits for a stuck write.
  server.set_write_timeout(2, 0);
  server.set_payload_max_length(64 * 1024);
  // httplib's default sets SO_REUSEPORT, with which a second viewer binds the
  // same port and the kernel shares the requests between them. SO_REUSEADDR
  // alone still lets a restarted viewer bind at once, and refuses a port that
  // another one listens on.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Only pages loaded from this machine by its own name: a request naming
  // another host is a web page elsewhere reaching in through a name that
  // resolves to 127.0.0.1 (DNS rebinding), and is refused.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port_);
    if (host == "127.0.0.1" + suffix || host == "localhost" + suffix) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("tavi-lidar view answers requests for 127.0.0.1" + suffix + " only\n",
                    "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(viewPage(), "text/html; charset=utf-8");
  });
  server.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    std::string json;
    {
      std::lock_guard lock(status_mutex_);
      json = status_json_;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(json, "application/json");
  });
  server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    if (streams_open_.fetch_add(1) >= kMaxStreams) {
      streams_open_.fetch_sub(1);
      res.status = 503;
      res.set_content("too many viewers\n", "text/plain");
      return;
    }
    ++streams_served_;
    res.set_header("Cache-Control", "no-store");
    struct Seen {
      std::vector<uint64_t> scan;
      uint64_t status = 0;
      std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
      bool greeted = false;
    };
    auto seen = std::make_shared<Seen>();
    seen->scan.assign(scans_.size(), 0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](size_t, httplib::DataSink& sink) {
          if (!seen->greeted) {
            seen->greeted = true;
            // Reconnect after 1 s when the stream breaks.
            const std::string hello = "retry: 1000\n: tavi-lidar view\n\n";
            if (!sink.write(hello.data(), hello.size())) {
              return false;
            }
            if (several_ && !sink.write(lidars_event_.data(), lidars_event_.size())) {
              return false;
            }
          }
          const auto status = status_.takeNewer(seen->status, std::chrono::milliseconds(0));
          if (status.value) {
            seen->status = status.generation;
            if (!sink.write(status.value->data(), status.value->size())) {
              return false;
            }
            seen->last_write = std::chrono::steady_clock::now();
          }
          const auto send = [&](size_t i, const LatestEvent::Taken& scan) {
            if (seen->scan[i] != 0) {
              scans_skipped_ += scan.skipped;
            }
            seen->scan[i] = scan.generation;
            if (!sink.write(scan.value->data(), scan.value->size())) {
              return false;
            }
            ++scans_sent_;
            seen->last_write = std::chrono::steady_clock::now();
            return true;
          };
          // Every mailbox without waiting; when none had news, a wait on
          // the first (the only one of a single lidar).
          bool wrote = false;
          for (size_t i = 0; scans_.size() > 1 && i < scans_.size(); ++i) {
            const auto scan = scans_[i]->takeNewer(seen->scan[i], std::chrono::milliseconds(0));
            if (scan.value) {
              if (!send(i, scan)) {
                return false;
              }
              wrote = true;
            }
          }
          if (!wrote) {
            const auto scan = scans_[0]->takeNewer(seen->scan[0], kStreamTick);
            if (scans_[0]->closed()) {
              return false;
            }
            if (scan.value) {
              if (!send(0, scan)) {
                return false;
              }
              wrote = true;
            }
          }
          if (!wrote && std::chrono::steady_clock::now() - seen->last_write >= kStreamIdle) {
            // An event, not a comment, so the page sees the stream is alive.
            static constexpr char kPing[] = "event: ping\ndata: {}\n\n";
            if (!sink.write(kPing, sizeof(kPing) - 1)) {
              return false;
            }
            seen->last_write = std::chrono::steady_clock::now();
          }
          return true;
        },
        [this](bool) { streams_open_.fetch_sub(1); });
  });

  const int bound = server.bindLoopback(kLoopback, port);
  if (bound <= 0) {
    const int error = errno;  // of the failed bind; httplib only closes the socket after it
    server_.reset();
    const std::string where = std::string(kLoopback) + ":" + std::to_string(port);
    if (error == EADDRINUSE) {
      throw std::runtime_error(where + " is in use (another viewer?); pick another --http-port");
    }
    throw std::runtime_error("cannot listen on " + where + " (is the port in use?)");
  }
  port_ = static_cast<uint16_t>(bound);
  loop_ended_ = false;
  thread_ = std::thread([this] { serve(); });
  // httplib's stop() does nothing before its loop runs: a stop() right after
  // this start() would leave the loop running and wait for ever.
  while (!server_->is_running() && !loop_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void ViewServer::serve() {
  server_->listen_after_bind();
  loop_ended_ = true;
}

void ViewServer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  // Streams see the closed mailbox and end; then the server can join its
  // workers.
  for (auto& scans : scans_) {
    scans->close();
  }
  status_.close();
  server_->stop();
  thread_.join();
  server_.reset();
}

std::string ViewServer::url() const {
  return "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + "/";
}

void ViewServer::publishScan(const tavi_lidar::LidarScan& scan, uint16_t frame_id, size_t lidar) {
  if (!several_) {
    scans_[0]->publish(sseEvent("scan", encodeScanEvent(scan, frame_id)));
  } else if (lidar < scans_.size()) {
    scans_[lidar]->publish(
        sseEvent("scan", encodeScanEvent(scan, frame_id, static_cast<int>(lidar))));
  } else {
    return;
  }
  ++scans_published_;
}

void ViewServer::publishStatus(const std::string& json) {
  {
    std::lock_guard lock(status_mutex_);
    status_json_ = json;
  }
  status_.publish(sseEvent("status", json));
}

ViewServerCounters ViewServer::counters() const {
  ViewServerCounters c;
  c.streams_open = static_cast<uint64_t>(std::max(streams_open_.load(), 0));
  c.streams_served = streams_served_.load();
  c.scans_published = scans_published_.load();
  c.scans_sent = scans_sent_.load();
  c.scans_skipped = scans_skipped_.load();
  if (server_) {
    c.requests_timed_out = server_->requestsTimedOut();
    c.connections_evicted = server_->connectionsEvicted();
  }
  return c;
}

}  // namespace tavi_cli
