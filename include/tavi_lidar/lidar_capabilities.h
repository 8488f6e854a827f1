#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <unordered_map>
#include <vector>

namespace tavi_lidar {

// What one model family supports: options with their access, streams and the
// stream frequencies it accepts. Filled by a subclass constructor and never
// changed afterwards, so the queries are safe from any thread.
class TAVI_LIDAR_EXPORT LidarCapabilitiesInterface {
 public:
  virtual ~LidarCapabilitiesInterface();

  // True when the option is listed, whatever access it carries.
  bool isOptionSupported(const LidarOption& option) const;
  // READ is met by READ or READ_WRITE, WRITE by WRITE or READ_WRITE; any other
  // request only by exactly the same grant.
  bool isOptionSupported(const LidarOption& option, const LidarOptionPermission& permission) const;
  // The stream's flag; false for a stream that is not listed.
  bool isStreamSupported(const LidarStreamType& stream) const;
  // Logs "Stream type {} is not supported" and returns false for an
  // unsupported stream. Throws std::out_of_range for a supported stream that
  // has no frequency list. Frequencies compare exactly (no tolerance).
  bool isStreamFreqSupported(const LidarStreamType& stream, const double& frequency) const;
  // The frequencies (Hz) the stream accepts, ascending; empty for a stream
  // without a frequency list.
  std::vector<double> supportedStreamFrequencies(const LidarStreamType& stream) const;

 protected:
  LidarCapabilitiesInterface() = default;

  std::unordered_map<LidarOption, LidarOptionPermission> options_;  // the options and their access
  std::unordered_map<LidarStreamType, bool> streams_;  // the streams and whether each is supported
  std::unordered_map<LidarStreamType, std::vector<double>>
      stream_frequencies_;  // accepted frequencies (Hz)
};

// Whether a granted permission satisfies a requested one.
TAVI_LIDAR_EXPORT bool isPermissionGranted(LidarOptionPermission requested,
                                           LidarOptionPermission granted);

}  // namespace tavi_lidar
