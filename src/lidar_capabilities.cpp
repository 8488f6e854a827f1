/*
 * Answers what a lidar supports from three tables that are only read here: options_ maps an option
 * to its granted permission, streams_ a stream to a flag, and stream_frequencies_ a stream to its
 * frequencies. An option or stream that is not listed counts as unsupported.
 */
#include <tavi_lidar/lidar_capabilities.h>

#include "detail/log.h"

namespace tavi_lidar {

LidarCapabilitiesInterface::~LidarCapabilitiesInterface() = default;

// A READ_WRITE grant satisfies a request for READ or for WRITE. A request for READ_WRITE takes the
// default branch and needs exactly that grant, so WRITE alone does not meet it.
bool isPermissionGranted(LidarOptionPermission requested, LidarOptionPermission granted) {
  switch (requested) {
    case LidarOptionPermission::READ:
      return granted == LidarOptionPermission::READ || granted == LidarOptionPermission::READ_WRITE;
    case LidarOptionPermission::WRITE:
      return granted == LidarOptionPermission::WRITE ||
             granted == LidarOptionPermission::READ_WRITE;
    default:
      return requested == granted;
  }
}

bool LidarCapabilitiesInterface::isOptionSupported(const LidarOption& option) const {
  return options_.count(option) != 0;
}

bool LidarCapabilitiesInterface::isOptionSupported(const LidarOption& option,
                                                   const LidarOptionPermission& permission) const {
  auto it = options_.find(option);
  return it != options_.end() && isPermissionGranted(permission, it->second);
}

// An entry whose flag is false gives the same answer as no entry at all.
bool LidarCapabilitiesInterface::isStreamSupported(const LidarStreamType& stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second;
}

bool LidarCapabilitiesInterface::isStreamFreqSupported(const LidarStreamType& stream,
                                                       const double& frequency) const {
  if (!isStreamSupported(stream)) {
    TAVI_LOG_ERROR("Stream type {} is not supported", static_cast<uint32_t>(stream));
    return false;
  }
  // at() throws std::out_of_range for a missing key, so a stream flagged in streams_ needs an
  // entry in stream_frequencies_ too.
  for (double supported : stream_frequencies_.at(stream)) {
    // Compared exactly: 10.0 matches a listed 10.0, while 10.01 does not. Pass a value taken from
    // supportedStreamFrequencies().
    if (supported == frequency) {
      return true;
    }
  }
  return false;
}

std::vector<double> LidarCapabilitiesInterface::supportedStreamFrequencies(
    const LidarStreamType& stream) const {
  const auto it = stream_frequencies_.find(stream);
  return it == stream_frequencies_.end() ? std::vector<double>{} : it->second;
}

}  // namespace tavi_lidar
