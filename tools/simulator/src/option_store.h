#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tavi_lidar_sim::detail {

// The lidar's option state and what it does with each command. Not
// thread-safe: the simulator guards it with its state mutex.
class OptionStore {
 public:
  OptionStore(const SimulatorConfig& config, uint16_t command_port);

  struct Outcome {
    bool answer = true;               // false: the lidar stays silent
    std::vector<uint8_t> payload;     // the response payload
    std::optional<bool> streaming;    // set when the request switched the stream
    bool handshake = false;           // a correct connection initiation
    bool handshake_rejected = false;  // an initiation with the wrong value
  };
  Outcome execute(const Request& request);

  std::optional<std::vector<uint8_t>> value(uint16_t read_code) const;
  void setValue(uint16_t read_code, std::vector<uint8_t> bytes);

  // Derived from the scan-speed and work-mode values (last 4-byte value).
  uint32_t rpm() const { return rpm_; }
  uint32_t workMode() const { return work_mode_; }

 private:
  void store(uint16_t read_code, std::vector<uint8_t> bytes);

  std::map<uint16_t, std::vector<uint8_t>> values_;
  uint32_t rpm_ = 0;
  uint32_t work_mode_ = 0;
};

// Block count of a revolution by work mode: 90 in mode 3, 18 otherwise.
uint32_t blockCountForWorkMode(uint32_t work_mode);

}  // namespace tavi_lidar_sim::detail
