#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/option_table.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

// Model family of a device. UNKNOWN is the state of a family not yet known or
// not recognised.
enum class LidarType : uint8_t {
  SINGLE_LINE = 0,
  MULTI_LINE = 1,
  UNKNOWN = 2,
};

// Transport of a device. Only TCP opens TCP channels; every other value,
// UNKNOWN included, gives UDP.
enum class LidarProtocolType : uint32_t {
  UDP = 0,
  TCP = 1,
  UNKNOWN = 255,
};

// Logical channels of a device connection, walked in ascending order when
// channels are created.
enum class LidarChannelType : uint32_t {
  COMMAND = 0,
  POINT_CLOUD = 1,
  RESERVED = 2,  // never configured by any settings path
  IMU = 3,
  LOG = 4,
};

// Data streams a host can ask for in a StreamConfig.
enum class LidarStreamType : uint32_t {
  IMU = 0,
  POINT_CLOUD = 1,
  RESERVED = 2,  // declared supported by multi-line models only
  SCAN = 3,
};

// Kind of a published frame.
enum class LidarFrameType : uint32_t {
  SCAN = 3,
  UNKNOWN = 255,
};

// Access asked for or granted on an option.
enum class LidarOptionPermission : uint32_t {
  READ = 0,
  WRITE = 1,
  READ_WRITE = 2,
};

// Levels named in the logger settings. The order is not by severity.
enum class LogLevel : uint32_t {
  INFO = 0,
  WARNING = 1,
  ERROR = 2,
  TRACE = 3,
  DEBUG = 4,
  CRITICAL = 5,
  OFF = 6,  // nothing at all; "off" in settings
};

// Where the logger's console sink writes ("stdout" or "stderr" in settings).
enum class ConsoleStream : uint32_t {
  STDOUT = 0,
  STDERR = 1,
};

// One source for the Status enumerators and their string forms.
#define TAVI_LIDAR_STATUS_MAP(X) \
  X(OK, 0)                       \
  X(ERROR, 1)                    \
  X(OUT_OF_RANGE, 2)             \
  X(TIMEOUT, 3)                  \
  X(INVALID, 4)                  \
  X(NOT_SUPPORTED, 5)            \
  X(INTERNAL_ERROR, 6)

// The outcome of a device call (asStringLiteral gives its name).
enum class Status : uint32_t {
#define TAVI_LIDAR_STATUS_ENUM(name, value) name = value,
  TAVI_LIDAR_STATUS_MAP(TAVI_LIDAR_STATUS_ENUM)
#undef TAVI_LIDAR_STATUS_ENUM
};

// The LidarOption enumerators that have a string form of their own (the
// MAPPED rows of TAVI_LIDAR_OPTION_ROWS, option_table.h): X(name, value).
// WARNING_INFO (43) is not among them.
#define TAVI_LIDAR_OPTION_MAP(X) TAVI_LIDAR_OPTION_ROWS(TAVI_LIDAR_OPTION_NAME_VALUE, X)
// The row selector of TAVI_LIDAR_OPTION_MAP.
#define TAVI_LIDAR_OPTION_NAME_VALUE(X, name, value, set, get, kind, mapped, single, multi) \
  TAVI_LIDAR_OPTION_IF_##mapped(X(name, value))

// A lidar setting or reading; the options page lists each with its commands and access.
enum class LidarOption : uint32_t {
#define TAVI_LIDAR_OPTION_ENUM(name, value, set, get, kind, mapped, single, multi) name = value,
  TAVI_LIDAR_OPTION_TABLE(TAVI_LIDAR_OPTION_ENUM)
#undef TAVI_LIDAR_OPTION_ENUM
};

// Selects the layout of a LidarPacket view.
enum class LidarPacketType : uint32_t {
  COMMAND = 1,
  SCAN_DATA = 2,
};

// Canonical string forms; "UNKNOWN" for values without one. Never fail.
TAVI_LIDAR_EXPORT std::string asStringLiteral(LidarOption option);
TAVI_LIDAR_EXPORT std::string asStringLiteral(Status status);
TAVI_LIDAR_EXPORT std::string asStringLiteral(LidarType type);

// How a frame's acquisition time, the host time of its first ray, is made
// (see DeviceParams::time_source).
enum class LidarTimeSource : uint32_t {
  // The lidar's counter mapped to host time by a model learnt from the
  // packets' kernel receive times; until the model is locked (and while the
  // counter does not move), as RECEIVE_TIME.
  LIDAR_CLOCK = 0,
  // The kernel receive time of the revolution's first packet less the
  // duration of the blocks it carries up to that packet.
  RECEIVE_TIME = 1,
  // The time the frame is handed over, after its last packet.
  HOST = 2,
};

// The setting's text: "lidar_clock", "receive_time" or "host".
TAVI_LIDAR_EXPORT std::string timeSourceName(LidarTimeSource source);
// The source a setting's text names; false (and `source` unchanged) for any
// other text.
TAVI_LIDAR_EXPORT bool timeSourceFromName(const std::string& text, LidarTimeSource& source);

// Identity of a device, returned by value by Device::getInfo. Strings read
// from the device stay empty until it has answered.
struct DeviceInfo {
  std::string name;              // device name from the configuration
  std::string type;              // string form of the LidarType
  std::string model;             // PRODUCT_MODEL as reported by the device
  std::string serial_number;     // SERIAL_NUMBER as reported by the device
  std::string firmware_version;  // FIRMWARE_VERSION as reported by the device
  std::string fpga_version;      // FPGA_VERSION as reported by the device
  std::string ip;                // configured device address
  uint16_t port = 0;             // configured single port
};

// Per-device operating parameters carried inside a DeviceConfig. The fields
// marked "carried" are never interpreted by the library; they are kept through
// copies so that a record read and written back is unchanged.
struct DeviceParams {
  std::string description;                  // carried
  LidarType type = LidarType::SINGLE_LINE;  // the model family
  bool enable_heartbeat = false;            // poll the lidar to notice when it is lost
  int32_t max_heartbeat_fail_allowed = 3;   // misses before the lidar counts as lost
  int64_t heartbeat_interval_ms = 3000;     // between heartbeats
  // How long a heartbeat waits for its answer (see DeviceConfig); at the
  // default, the exchange's fixed 3 s wait.
  int64_t heartbeat_timeout_ms = 3000;
  int64_t option_timeout_ms = 1000;  // not used by the command exchange, whose wait is fixed
  LidarProtocolType protocol = LidarProtocolType::UDP;  // UDP or TCP
  std::string ip;                                       // the lidar's address
  uint16_t port = 0;                                    // the lidar's command port
  bool reserved_flag = true;                            // carried
  uint16_t reserved_value_0 = 0;                        // carried
  uint16_t reserved_value_1 = 0;                        // carried
  uint16_t reserved_value_2 = 0;                        // carried
  // Off by default. With the heartbeat on: when a lost lidar answers again,
  // reconnect, reload identity and work mode, and restore scan speed and
  // streaming; while it is away, command exchanges fail at once.
  bool recover_connection = false;
  // With recovery on: a streaming single-line device that has received no
  // scan data for this long while the lidar answers re-enables streaming,
  // once per interval. 0 (or less): five revolutions at the current scan
  // speed, at least 1000 ms.
  int64_t stream_silence_ms = 0;
  // Off by default: publish only revolutions holding exactly one block of
  // each index from 1 to the block count, in order.
  bool complete_revolutions_only = false;
  // How each frame's acquisition time is made: "lidar_clock" (the default),
  // "receive_time" or "host" in settings files.
  LidarTimeSource time_source = LidarTimeSource::LIDAR_CLOCK;
};

}  // namespace tavi_lidar
