#pragma once

// The configuration keys, one row each. The readers (JSON text, device and
// manager files), the lists of known keys behind the "unknown key" warnings,
// the range checks, the Python bindings of the settings and the key
// reference in docs/guide/configuration.md all come from these rows; a
// default is never written here but read from the record that holds the
// field, so it is stated once, in that record's member initialiser.
//
// Adding a key: one row in the right table, the field (with its default) and
// its accessors in the record, and a test. See docs/guide/configuration.md.
//
// Kinds of a value, as the JSON route reads them:
//   BOOLEAN      true or false only
//   COUNT        a number (integer, floating value with the fraction dropped,
//                or a boolean as 0 or 1) from 0 to 2147483647
//   DURATION_MS  a number of milliseconds from 0 to kDurationMsRange.max; a
//                boolean is a type error
//   HEARTBEAT_TIMEOUT_MS  a number of milliseconds from
//                DeviceConfig::kMinHeartbeatTimeoutMs to kMaxHeartbeatTimeoutMs

#include <tavi_lidar/device_config.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>

// Keys of a device entry that set a field of DeviceParams: the field (whose
// name is the key), its kind and a description. Read in this order, after
// "name" and "type" and before "network"; a key absent from an entry keeps
// what earlier entries set. The manager's file does not read them.
#define TAVI_LIDAR_DEVICE_PARAM_KEYS(X)                                                           \
  X(enable_heartbeat, BOOLEAN, "poll the lidar to notice when it is lost")                        \
  X(max_heartbeat_fail_allowed, COUNT, "heartbeat misses before the lidar counts as lost")        \
  X(heartbeat_interval_ms, DURATION_MS, "time between heartbeats")                                \
  X(heartbeat_timeout_ms, HEARTBEAT_TIMEOUT_MS,                                                   \
    "how long a heartbeat probe waits for its answer; host exchanges keep their 3 s wait")        \
  X(option_timeout_ms, DURATION_MS,                                                               \
    "kept with the configuration and returned by getOptionTimeout(); every command exchange "     \
    "waits its fixed 3 s whatever this says")                                                     \
  X(recover_connection, BOOLEAN,                                                                  \
    "with the heartbeat on, reconnect a lost lidar when it answers again and restore its "        \
    "settings; while it is away, command exchanges fail at once")                                 \
  X(stream_silence_ms, DURATION_MS,                                                               \
    "with recovery on, how long a streaming single-line device may receive no scan data "         \
    "before streaming is re-enabled; 0: five revolutions at the current speed, at least 1000 ms") \
  X(complete_revolutions_only, BOOLEAN,                                                           \
    "publish only revolutions holding each block index from 1 to the block count once, in "       \
    "order")

// Where a network tuning key may be written: DEVICE in a network table or
// network JSON text; FLEET there and also at the root of the manager's file,
// where it applies to every device entry whose network table lacks it.
//
// Network tuning keys: the key, its inclusive range, the getter that gives
// its value (its default on a default NetworkConfig, the value an absent key
// gives), the setter the reader calls, where it may be written and a
// description. Read in this order after the address keys.
#define TAVI_LIDAR_NETWORK_TUNING_KEYS(X)                                                         \
  X(receive_pool_bytes, NetworkConfig::kMinReceivePoolBytes, NetworkConfig::kMaxReceivePoolBytes, \
    getReceivePoolBytes, setReceivePoolBytes, FLEET,                                              \
    "first block of each channel's receive-buffer pool, in bytes; the pool grows by doubling")    \
  X(transport_threads, 0, NetworkConfig::kMaxTransportThreads, getTransportThreads,               \
    setTransportThreads, FLEET,                                                                   \
    "0: the device runs its own event-loop thread; k: its channels run on one of k threads "      \
    "shared by the devices configured with the same k")                                           \
  X(receive_batch_us, 0, NetworkConfig::kMaxReceiveBatchUs, getReceiveBatchUs, setReceiveBatchUs, \
    FLEET,                                                                                        \
    "on a shared transport, poll the sockets at most once every so many microseconds; 0: read "   \
    "each socket as soon as it is readable")                                                      \
  X(tcp_retry_first_ms, NetworkConfig::kMinTcpRetryMs, NetworkConfig::kMaxTcpRetryMs,             \
    getTcpRetryFirstMs, setTcpRetryFirstMs, DEVICE,                                               \
    "TCP: the wait before the first reconnection attempt, doubled after each failed attempt")     \
  X(tcp_retry_max_ms, NetworkConfig::kMinTcpRetryMs, NetworkConfig::kMaxTcpRetryMs,               \
    getTcpRetryMaxMs, setTcpRetryMaxMs, DEVICE,                                                   \
    "TCP: the longest wait between reconnection attempts (below the first: every wait is the "    \
    "first)")

// Network address keys: the key, its type as written, when it is read and a
// description. Their reading is fixed by the network loader: every one
// applies even when the text is not an object, so an absent key gives the
// value of a default NetworkConfig, except "protocol" (see
// kAbsentProtocolText).
#define TAVI_LIDAR_NETWORK_ADDRESS_KEYS(X)                                                    \
  X(single_port_mode, "boolean", "always", "commands and scan data share one port")           \
  X(ip, "string", "always", "the lidar's IPv4 address, dotted")                               \
  X(protocol, "string", "always", "\"udp\"/\"UDP\" or \"tcp\"/\"TCP\"; other texts: UNKNOWN") \
  X(port, "port", "single-port mode on", "the lidar's one port")                              \
  /* The four channel ports take the single port's default. */                                \
  X(command_port, "port", "single-port mode off", "port of the command channel")              \
  X(point_cloud_port, "port", "single-port mode off", "port of the point-cloud channel")      \
  X(imu_port, "port", "single-port mode off", "port of the IMU channel")                      \
  X(log_port, "port", "single-port mode off", "port of the log channel")

// Logging keys: the key (the LoggerConfig field is the key with a trailing
// underscore), its kind, the getter that reads it and a description. Kinds:
// SIZE an unsigned 32-bit number, TEXT a string, LEVEL a level name
// (unrecognised: INFO with a warning), BOOLEAN, STREAM "stdout" or "stderr"
// (unrecognised: STDOUT with a warning). The JSON route keeps the field when
// a key is absent; a file's [logging] table keeps the record's default, and
// for "log_file_dir" gives kLoggingSectionLogDir.
#define TAVI_LIDAR_LOGGING_KEYS(X)                                                                \
  X(max_file_size, SIZE, getMaxLogFileSize, "bytes of one log file before it rotates")            \
  X(max_file_num, SIZE, getMaxLogFileNum, "rotated log files kept")                               \
  X(log_file_dir, TEXT, getLogFileDir, "directory of the log files")                              \
  X(console_log_level, LEVEL, getConsoleLogLevel,                                                 \
    "least level written to the console and to a host log callback")                              \
  X(file_log_level, LEVEL, getFileLogLevel, "least level written to the log files")               \
  X(log_to_console, BOOLEAN, shouldLogToConsole, "whether lines go to the console")               \
  X(log_to_file, BOOLEAN, shouldLogToFile, "whether lines go to rotating log files")              \
  X(console_stream, STREAM, getConsoleStream,                                                     \
    "\"stdout\" or \"stderr\": where console lines go; \"stderr\" keeps standard output free of " \
    "the library's lines")

namespace tavi_lidar::config_detail {

// The scope column of TAVI_LIDAR_NETWORK_TUNING_KEYS.
enum class NetworkKeyScope { DEVICE, FLEET };

// The protocol an absent "protocol" key gives: UDP, although a default
// NetworkConfig has no protocol (UNKNOWN).
inline constexpr const char* kAbsentProtocolText = "udp";

// The log directory of a file's [logging] table that has no "log_file_dir".
inline constexpr const char* kLoggingSectionLogDir = "/tmp";

// The keys of a device entry of a device file (and of DeviceConfig's JSON
// text), in reading order.
inline constexpr const char* kDeviceEntryKeys[] = {
    "name",
    "type",
#define TAVI_LIDAR_KEY_NAME(field, kind, description) #field,
    TAVI_LIDAR_DEVICE_PARAM_KEYS(TAVI_LIDAR_KEY_NAME)
#undef TAVI_LIDAR_KEY_NAME
        "time_source",
    "network",
};

// The keys of a network table or network JSON text.
inline constexpr const char* kNetworkKeys[] = {
#define TAVI_LIDAR_KEY_NAME(key, type, when, description) #key,
    TAVI_LIDAR_NETWORK_ADDRESS_KEYS(TAVI_LIDAR_KEY_NAME)
#undef TAVI_LIDAR_KEY_NAME
#define TAVI_LIDAR_KEY_NAME(key, min, max, getter, setter, scope, description) #key,
        TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_LIDAR_KEY_NAME)
#undef TAVI_LIDAR_KEY_NAME
};

// The keys of a logging table or logging JSON text.
inline constexpr const char* kLoggingKeys[] = {
#define TAVI_LIDAR_KEY_NAME(key, kind, getter, description) #key,
    TAVI_LIDAR_LOGGING_KEYS(TAVI_LIDAR_KEY_NAME)
#undef TAVI_LIDAR_KEY_NAME
};

// The root keys of a device file.
inline constexpr const char* kDeviceFileRootKeys[] = {"device", "logging"};

// Root keys of the manager's file that set the manager itself (not network
// settings of its devices).
inline constexpr const char* kManagerOwnRootKeys[] = {"departure_period_ms"};

// Keys of a device entry that the connectors read (readDeviceFrames: the
// frame id and the mounting pose), known to the unknown-key warning of both
// files.
inline constexpr const char* kConnectorEntryKeys[] = {"frame_id", "mount"};

// The keys of a device entry of the manager's file.
inline constexpr const char* kManagerEntryKeys[] = {"name", "model", "network", "time_source"};

}  // namespace tavi_lidar::config_detail
