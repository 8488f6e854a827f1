/*
 * Decides for each malformed datagram whether its line is written or only counted. A hash map
 * finds the source and a list keeps the sources in the order their lines were printed, so both
 * change together and expiry and eviction start at the list's front.
 */
#include "detail/discovery/malformed_line_limiter.h"

#include <iterator>

namespace tavi_lidar::detail {

MalformedLineLimiter::MalformedLineLimiter(Clock::duration interval, size_t max_sources)
    : interval_(interval), max_sources_(max_sources > 0 ? max_sources : 1) {}

void MalformedLineLimiter::report(const std::string& source, const char* message,
                                  Clock::time_point now, std::ostream& out) {
  forgetQuiet(now);
  auto known = sources_.find(source);
  // With a 5 s interval, a line printed at 0 s and reports at 1 s and 2 s, the report at 5 s
  // prints with "(2 similar lines suppressed)".
  if (known != sources_.end() && now - known->second.printed < interval_) {
    ++known->second.suppressed;
    ++suppressed_total_;
    return;
  }
  size_t suppressed = 0;
  if (known != sources_.end()) {
    suppressed = known->second.suppressed;
    // Removing the entry and adding it again below moves the source to the back of the print
    // order.
    erase(known);
  } else if (sources_.size() >= max_sources_) {
    erase(sources_.find(by_print_.front()));
    if (!bound_reached_) {
      bound_reached_ = true;
      out << "Malformed datagrams from more than " << max_sources_
          << " sources: the oldest are forgotten." << std::endl;
    }
  }
  by_print_.push_back(source);
  sources_.emplace(source, Source{now, 0, std::prev(by_print_.end())});
  out << message;
  if (suppressed > 0) {
    out << " (" << suppressed << (suppressed == 1 ? " similar line" : " similar lines")
        << " suppressed)";
  }
  out << std::endl;
}

void MalformedLineLimiter::forgetQuiet(Clock::time_point now) {
  while (!by_print_.empty()) {
    const auto oldest = sources_.find(by_print_.front());
    // A source holding a count is kept even after its interval, since its next line has to carry
    // that count.
    if (now - oldest->second.printed < interval_ || oldest->second.suppressed > 0) {
      return;
    }
    erase(oldest);
  }
}

void MalformedLineLimiter::erase(std::unordered_map<std::string, Source>::iterator source) {
  by_print_.erase(source->second.order);
  sources_.erase(source);
}

}  // namespace tavi_lidar::detail
