#pragma once

// ViewServer: the local web viewer of tavi-lidar view. A cpp-httplib server
// bound to 127.0.0.1 only, serving
//   GET /         the page (HTML, CSS and JavaScript compiled into the program)
//   GET /events   a Server-Sent Events stream: "scan" events with the newest
//                 revolution, "status" events with identity and figures, and
//                 a comment line every 2 s when there is nothing new
//   GET /status   the newest status as JSON
// and 404 for anything else. A request whose Host is not 127.0.0.1:port or
// localhost:port gets 403 (a page elsewhere reaching in by DNS rebinding).
//
// Server-Sent Events because cpp-httplib 0.11 streams them well through its
// chunked content provider (one worker thread per client, writes straight to
// the socket) and the browser's EventSource parses and reconnects them by
// itself; a chunked binary stream would need framing and reconnection of our
// own on both sides for no gain at these rates.
//
// Connections waiting for their request hold no worker; a request must be
// in within kRequestTime, and at most kMaxWaiting connections wait at once
// (a newer one closes the one that has waited longest; see
// bounded_http_server.h): connections that send their requests a byte at a
// time cannot keep others out.
//
// Each client takes the newest revolution when it is ready for one: a
// client that reads slowly skips revolutions (counted) and never queues
// them, and publishing never waits for a client. At most kMaxStreams streams
// are served at once; more get 503.
//
// Threads: start() starts the listening thread (the server's worker pool
// belongs to it); stop() and the destructor end every stream, stop the
// server and join that thread.

#include <tavi_lidar/frame.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "latest_event.h"

namespace tavi_cli {

class BoundedHttpServer;

// One lidar of a robot, as the page places it: translation in metres and
// rotation as a unit quaternion in the robot's base frame (identity when it
// has no mount).
struct ViewLidar {
  std::string name;
  std::string frame_id;
  bool mounted = false;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double qx = 0.0;
  double qy = 0.0;
  double qz = 0.0;
  double qw = 1.0;
};

struct ViewServerCounters {
  uint64_t streams_open = 0;
  uint64_t streams_served = 0;  // ever opened
  uint64_t scans_published = 0;
  uint64_t scans_sent = 0;           // summed over clients
  uint64_t scans_skipped = 0;        // summed over clients: newer ones came first
  uint64_t requests_timed_out = 0;   // not in within kRequestTime: closed
  uint64_t connections_evicted = 0;  // closed while waiting, to make room for newer ones
};

class ViewServer {
 public:
  static constexpr int kMaxStreams = 8;
  // Workers answer requests whose bytes are in: every stream and a few
  // requests beside them.
  static constexpr int kWorkers = kMaxStreams + 8;
  static constexpr int kMaxWaiting = 256;
  static constexpr std::chrono::milliseconds kRequestTime{3000};

  ViewServer();
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and starts serving. Returns
  // the port. Throws std::runtime_error naming the port when it cannot be
  // bound, also when another server (another viewer) listens on it.
  uint16_t start(uint16_t port);
  void stop();
  uint16_t port() const { return port_; }
  std::string url() const;

  // Several lidars of one robot (call before start()): each stream then
  // begins with a "lidars" event, {"base":..,"lidars":[{"name","frame",
  // "mounted","x","y","z","qx","qy","qz","qw"},..]}, and each scan event
  // says whose it is ("lidar": its index); every lidar has a mailbox of its
  // own, so a fast one never hides a slow one. Without this call the
  // server serves one lidar and neither appears.
  void setLidars(std::vector<ViewLidar> lidars, const std::string& base_frame);

  // The revolution as the page draws it. Cheap enough for the device's
  // transport thread: one encoding, one pointer swap. `lidar`: the index in
  // setLidars (ignored without it).
  void publishScan(const tavi_lidar::LidarScan& scan, uint16_t frame_id, size_t lidar = 0);
  // A JSON object shown by the page (see view_status.h).
  void publishStatus(const std::string& json);

  ViewServerCounters counters() const;

 private:
  void serve();

  std::unique_ptr<BoundedHttpServer> server_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // the listening loop has returned
  uint16_t port_ = 0;
  mutable std::mutex status_mutex_;
  std::string status_json_ = "{}";
  // One per lidar (one without setLidars).
  std::vector<std::unique_ptr<LatestEvent>> scans_;
  bool several_ = false;
  std::string lidars_event_;
  LatestEvent status_;
  std::atomic<int> streams_open_{0};
  std::atomic<uint64_t> streams_served_{0};
  std::atomic<uint64_t> scans_published_{0};
  std::atomic<uint64_t> scans_sent_{0};
  std::atomic<uint64_t> scans_skipped_{0};
};

// The "scan" event's data: {"id":..,"start":deg,"res":deg,"n":count,
// "r":base64 of the ranges (mm, little-endian u16),"i":base64 of the
// intensities (little-endian u16)}, with "lidar":index first when `lidar`
// is not negative.
std::string encodeScanEvent(const tavi_lidar::LidarScan& scan, uint16_t frame_id, int lidar = -1);
// The "lidars" event's data.
std::string encodeLidarsEvent(const std::vector<ViewLidar>& lidars, const std::string& base_frame);

// The embedded page.
const std::string& viewPage();

}  // namespace tavi_cli
