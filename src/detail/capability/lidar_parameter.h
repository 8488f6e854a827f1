#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavi_lidar::detail {

// A registry of named parameters: two tables of 8-byte scalars and one of
// strings. The library itself does not fill one.
class LidarParameter {
 public:
  virtual ~LidarParameter();

  bool hasParameter(const std::string& name) const;

 protected:
  std::unordered_map<std::string, double> real_parameters_;
  std::unordered_map<std::string, int64_t> integer_parameters_;
  std::unordered_map<std::string, std::string> text_parameters_;
};

class SingleLineParameter : public LidarParameter {};
class MultiLineParameter : public LidarParameter {};

}  // namespace tavi_lidar::detail
