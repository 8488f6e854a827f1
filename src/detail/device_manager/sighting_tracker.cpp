#include "detail/device_manager/sighting_tracker.h"

#include <iterator>

namespace tavi_lidar::detail {

SightingTracker::SightingTracker(size_t max_sources, std::chrono::nanoseconds departure_age)
    : max_sources_(max_sources > 0 ? max_sources : 1), departure_age_(departure_age) {}

SightingTracker::Sighting SightingTracker::recordSighting(const std::string& ip,
                                                          unsigned short port,
                                                          Clock::time_point now,
                                                          bool report_arrivals) {
  Sighting result;
  if (departing_.count(ip) != 0) {
    return result;
  }
  const auto source = last_seen_.find(ip);
  if (source != last_seen_.end()) {
    source->second.seen = now;
    // Splicing moves the list node without invalidating the stored iterator, and keeps the least
    // recently sighted address at the front.
    by_age_.splice(by_age_.end(), by_age_, source->second.age);
  } else {
    if (last_seen_.size() >= max_sources_ && !makeRoom(result.bound_first_reached)) {
      ++dropped_sightings_;
      return result;
    }
    by_age_.push_back(ip);
    last_seen_.emplace(ip, Source{now, std::prev(by_age_.end())});
  }
  // An address tracked while arrivals were not wanted becomes present here at its first sighting
  // after they are.
  if (report_arrivals && discovered_devices_.count(ip) == 0) {
    discovered_devices_.emplace(ip, port);
    result.arrived = true;
  }
  return result;
}

bool SightingTracker::makeRoom(bool& first_time) {
  const auto oldest = last_seen_.find(by_age_.front());
  const auto present = discovered_devices_.find(oldest->first);
  if (present != discovered_devices_.end()) {
    // With a limit of 2 and arrivals reported, A and B are present, C pushes out A and D pushes
    // out B; E then finds two departures waiting and is dropped.
    if (departing_.size() >= max_sources_) {
      return false;
    }
    departing_.emplace(present->first, present->second);
    discovered_devices_.erase(present);
  }
  erase(oldest);
  if (!bound_reached_) {
    bound_reached_ = true;
    first_time = true;
  }
  return true;
}

void SightingTracker::erase(std::map<std::string, Source>::iterator source) {
  // The list node goes first, because its iterator lives in the map entry that is destroyed next.
  by_age_.erase(source->second.age);
  last_seen_.erase(source);
}

std::vector<SightingTracker::Departure> SightingTracker::findDepartures(Clock::time_point now) {
  for (auto source = last_seen_.begin(); source != last_seen_.end();) {
    const auto next = std::next(source);
    if (now - source->second.seen >= departure_age_) {
      const auto present = discovered_devices_.find(source->first);
      if (present != discovered_devices_.end()) {
        departing_.emplace(present->first, present->second);
        discovered_devices_.erase(present);
      }
      erase(source);
    }
    source = next;
  }
  std::vector<Departure> departures;
  departures.reserve(departing_.size());
  for (const auto& [ip, port] : departing_) {
    departures.push_back({ip, port});
  }
  return departures;
}

void SightingTracker::forget(const std::vector<Departure>& departures) {
  for (const Departure& gone : departures) {
    departing_.erase(gone.ip);
  }
}

}  // namespace tavi_lidar::detail
