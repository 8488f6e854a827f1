/*
 * Watches for lidars for a set time and reports their arrivals and departures. Callbacks from a
 * DeviceManager feed a SightingPrinter, which prints a line at once or, for JSON, stores an event.
 * The main thread only waits for the deadline or an interrupt, lets the manager go, and then
 * writes the count or the document from what the printer gathered.
 */
#include <tavi_lidar/device_manager.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "cli_error.h"
#include "cli_logging.h"
#include "commands.h"
#include "interrupt.h"
#include "json_output.h"

namespace tavi_cli {
namespace {

// Arrivals and departures come from the manager's discovery and checker
// threads; one mutex keeps their lines whole. With --json they are kept for
// the document instead.
class SightingPrinter {
 public:
  explicit SightingPrinter(bool json) : json_(json), start_(std::chrono::steady_clock::now()) {}
  void arrived(const std::string& ip, unsigned short port) { print("arrived ", ip, port, true); }
  void departed(const std::string& ip, unsigned short port) { print("departed", ip, port, false); }
  size_t seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  // {"seconds", "lidars": [{"ip","port"}], "events": [{"event","ip","port","at_s"}]}
  nlohmann::json document(double seconds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json lidars = nlohmann::json::array();
    for (const auto& [ip, port] : seen_) {
      lidars.push_back({{"ip", ip}, {"port", port}});
    }
    return {{"seconds", seconds}, {"lidars", lidars}, {"events", events_}};
  }

 private:
  // Holds the lock through both the bookkeeping and the output, so two threads cannot mix their
  // lines or change the containers together.
  void print(const char* what, const std::string& ip, unsigned short port, bool arrival) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrival) {
      // A departure removes nothing, and the set ignores repeats: a lidar that arrives, departs
      // and arrives again at the same address and port is one lidar but three events.
      seen_.insert({ip, port});
    }
    if (json_) {
      events_.push_back(
          {{"event", arrival ? "arrived" : "departed"},
           {"ip", ip},
           {"port", port},
           {"at_s",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()}});
      return;
    }
    std::printf("%s %s:%u\n", what, ip.c_str(), port);
    // Flushed per line so that a reader at the end of a pipe sees a sighting when it happens.
    std::fflush(stdout);
  }

  const bool json_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, unsigned short>> seen_;
  nlohmann::json events_ = nlohmann::json::array();
};

}  // namespace

int runDiscover(const DiscoverOptions& options) {
  // Has to come before the manager below, since the first manager of the process fixes where the
  // library logs.
  setUpManagerLogging();
  // Declared outside the manager's scope because the callbacks hold a reference to it and may run
  // until the manager is destroyed.
  SightingPrinter printer(options.json);
  // With --json, standard output holds the document alone.
  std::FILE* notes = options.json ? stderr : stdout;
  std::fprintf(notes, "watching the local IPv4 networks for %g s (multicast DNS)...\n",
               options.seconds);
  std::fflush(notes);
  {
    tavi_lidar::DeviceManager manager;
    manager.setOnDeviceChangedCallback(
        [&printer](const std::string& ip, const unsigned short& port) {
          printer.arrived(ip, port);
        },
        [&printer](const std::string& ip, const unsigned short& port) {
          printer.departed(ip, port);
        });
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
    // Polling in 50 ms steps bounds how long a Ctrl-C or the deadline goes unnoticed.
    while (!interrupted() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The manager joins its threads here; no callback runs afterwards.
  }
  if (options.json) {
    printJson(printer.document(options.seconds));
    return 0;
  }
  std::printf("%zu lidar%s seen\n", printer.seen(), printer.seen() == 1 ? "" : "s");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi_cli
