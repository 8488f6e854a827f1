/*
 * Turns host settings into the names and numbers DDS needs, and forwards the publisher's public
 * calls to its implementation. Topic names, device names and domain ids are checked or converted
 * by free functions without shared state. The implementation's constructor uses several of them,
 * so a bad topic or domain surfaces there as std::invalid_argument.
 */
#include <tavi_lidar/dds_publisher.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include "dds_publisher_impl.h"

namespace tavi_lidar {

namespace {

// ROS 2 accepts domain ids 0..232 (the RTPS port arithmetic past that
// overflows on common participant counts).
constexpr int kMaxRosDomainId = 232;

// A stored range is twice a raw 16-bit value in millimetres, truncated to 16
// bits: 2 mm steps up to 65534 mm, 0 meaning no return.
constexpr DdsRangeLimits kSingleLineLimits{0.002F, 65.534F};

}  // namespace

const char* ddsReliabilityName(DdsReliability reliability) {
  return reliability == DdsReliability::BEST_EFFORT ? "best-effort" : "reliable";
}

DdsRangeLimits ddsRangeLimits(LidarType model) {
  // Both families carry ranges in the same encoding.
  (void)model;
  return kSingleLineLimits;
}

// Strips the leading slashes before adding the prefix, so "/scan" and "scan" both give "rt/scan".
std::string ddsTopicName(const std::string& rosTopic) {
  std::string_view name(rosTopic);
  while (!name.empty() && name.front() == '/') {
    name.remove_prefix(1);
  }
  return "rt/" + std::string(name);
}

// Works byte by byte: "front-left" becomes "front_left", "2nd" becomes "_2nd" and an empty name
// becomes "_". Different names can end up equal, which ddsRosNameCollision() detects.
std::string ddsRosName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) {
    out.insert(out.begin(), '_');
  }
  return out;
}

// Checks the parts between slashes one at a time. One leading slash is allowed; "//scan", "scan/"
// and "a//b" fail because they leave an empty part, and "2d/scan" fails on its leading digit.
bool isValidRosTopic(const std::string& rosTopic) {
  std::string_view rest(rosTopic);
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return false;
  }
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || (part.front() >= '0' && part.front() <= '9')) {
      return false;
    }
    for (const char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_')) {
        return false;
      }
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

// Returns the first clash in list order, earlier name first: "a-b" and "a_b" both map to "a_b". A
// name listed twice clashes with itself.
std::optional<std::pair<std::string, std::string>> ddsRosNameCollision(
    const std::vector<std::string>& device_names) {
  // The values point into device_names, which outlives the map; the result copies the strings.
  std::map<std::string, const std::string*> seen;
  for (const std::string& name : device_names) {
    const auto [it, fresh] = seen.emplace(ddsRosName(name), &name);
    if (!fresh) {
      return std::make_pair(*it->second, name);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> parseRosDomainId(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Held just past the largest domain, so that no length overflows.
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), kMaxRosDomainId + 1);
  }
  if (value > static_cast<uint32_t>(kMaxRosDomainId)) {
    return std::nullopt;
  }
  return value;
}

// A non-negative request wins over the environment. A negative one reads ROS_DOMAIN_ID, where
// unset or empty means domain 0 and anything unparsable throws rather than falling back to 0.
uint32_t ddsDomainId(int requested) {
  if (requested >= 0) {
    if (requested > kMaxRosDomainId) {
      throw std::invalid_argument("DDS domain " + std::to_string(requested) +
                                  " is out of range: ROS 2 domains are 0-232");
    }
    return static_cast<uint32_t>(requested);
  }
  const char* text = std::getenv("ROS_DOMAIN_ID");
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  if (const auto domain = parseRosDomainId(text)) {
    return *domain;
  }
  // Only the first 40 characters are quoted, which bounds the length of the message.
  throw std::invalid_argument("ROS_DOMAIN_ID='" + std::string(text).substr(0, 40) +
                              "' is not a DDS domain: it must be a plain integer 0-232");
}

DdsPublisher::DdsPublisher(std::shared_ptr<Device> device, DdsPublisherOptions options)
    : impl_(std::make_unique<dds_detail::DdsPublisherImpl>(std::move(device), std::move(options))) {
}

DdsPublisher::~DdsPublisher() = default;

void DdsPublisher::start() {
  impl_->start();
}

void DdsPublisher::stop() {
  impl_->stop();
}

DdsPublisherStatistics DdsPublisher::statistics() const {
  return impl_->statistics();
}

std::string DdsPublisher::scanTopic() const {
  return impl_->scanTopic();
}

std::string DdsPublisher::pointsTopic() const {
  return impl_->pointsTopic();
}

const DdsPublisherOptions& DdsPublisher::options() const {
  return impl_->options();
}

}  // namespace tavi_lidar
