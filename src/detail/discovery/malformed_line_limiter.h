#pragma once

// Keeps discovery's malformed-datagram lines to at most one per source per
// interval.
//
// The first malformed datagram from a source prints its line; later ones
// within the interval print nothing and are counted; the next line printed
// for that source, once the interval is over, carries the count:
//   "Packet malformed while reading answer. (12 similar lines suppressed)"
//
// Sources are outside input, so at most kMaxSources of them are kept, the
// one whose line was printed longest ago going first (its count is lost);
// the first time that happens one more line says so. A source whose interval
// is over with nothing counted is forgotten (at the next report or
// forgetQuiet call).
//
// Not synchronised: the discovery service guards it with a mutex of its own.

#include <chrono>
#include <cstddef>
#include <list>
#include <ostream>
#include <string>
#include <unordered_map>

namespace tavi_lidar::detail {

class MalformedLineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kInterval = std::chrono::seconds(5);
  // As many sources as the device manager tracks.
  static constexpr size_t kMaxSources = 4096;

  explicit MalformedLineLimiter(Clock::duration interval = kInterval,
                                size_t max_sources = kMaxSources);

  // A malformed datagram from `source` at `now`, whose line is `message`:
  // writes the line (with the count of those suppressed since the last one),
  // or counts it. Each line ends with a flush.
  void report(const std::string& source, const char* message, Clock::time_point now,
              std::ostream& out);

  // Forgets, oldest first, the sources whose interval is over with nothing
  // counted (report() does this too).
  void forgetQuiet(Clock::time_point now);

  size_t sources() const { return sources_.size(); }
  // Lines not written, over the limiter's life.
  size_t suppressed() const { return suppressed_total_; }

 private:
  using PrintOrder = std::list<std::string>;
  struct Source {
    Clock::time_point printed;
    size_t suppressed = 0;
    PrintOrder::iterator order;
  };

  void erase(std::unordered_map<std::string, Source>::iterator source);

  Clock::duration interval_;
  size_t max_sources_;
  std::unordered_map<std::string, Source> sources_;
  // The same sources, from the one printed longest ago.
  PrintOrder by_print_;
  bool bound_reached_ = false;
  size_t suppressed_total_ = 0;
};

}  // namespace tavi_lidar::detail
