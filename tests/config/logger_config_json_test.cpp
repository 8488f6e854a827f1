/*
 * Checks how LoggerConfig takes settings from a JSON string, for texts it accepts and for texts it
 * rejects. The first test loads each text into a copy of one starting configuration, snapshots the
 * getters into LoggerFields, and compares that with the starting snapshot plus the expected
 * change. The second test feeds texts that must raise std::runtime_error with a known message,
 * through the helpers of config_test_support.h. The defaulted equality decides a comparison, and
 * PrintTo makes a mismatch readable.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/logger_config.h>

#include <functional>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// Every field, so one comparison shows which ones a text changed.
struct LoggerFields {
  uint32_t max_file_size;
  uint32_t max_file_num;
  std::string log_file_dir;
  LogLevel console_level;
  LogLevel file_level;
  bool to_console;
  bool to_file;
  bool to_callback;
  std::string device_name;
  bool async;
  ConsoleStream console_stream;

  // Compares member by member, so a field added to the struct joins the comparison by itself,
  // while fieldsOf and PrintTo have to be extended by hand.
  bool operator==(const LoggerFields&) const = default;
};

// The braces initialise by position, so the getters must follow the declaration order of
// LoggerFields. Two bools swapped here would still compile and be compared under the wrong names.
LoggerFields fieldsOf(const LoggerConfig& config) {
  return {config.getMaxLogFileSize(),  config.getMaxLogFileNum(),    config.getLogFileDir(),
          config.getConsoleLogLevel(), config.getFileLogLevel(),     config.shouldLogToConsole(),
          config.shouldLogToFile(),    config.shouldLogToCallback(), config.getDeviceName(),
          config.enableAsync(),        config.getConsoleStream()};
}

// gtest finds this overload by argument-dependent lookup, which is why it sits in the namespace of
// LoggerFields. Enums are cast, so a mismatch shows their numeric values.
void PrintTo(const LoggerFields& f, std::ostream* os) {
  *os << "{size " << f.max_file_size << ", num " << f.max_file_num << ", dir " << f.log_file_dir
      << ", console " << static_cast<int>(f.console_level) << ", file "
      << static_cast<int>(f.file_level) << ", to_console " << f.to_console << ", to_file "
      << f.to_file << ", to_callback " << f.to_callback << ", name " << f.device_name << ", async "
      << f.async << ", stream " << static_cast<int>(f.console_stream) << "}";
}

TEST(LoggerConfigJsonTest, KeysChangeOnlyTheirField) {
  // Size, count and directory are set by hand; the other fields keep what the constructor gives
  // them, and base records them all.
  const LoggerConfig start(1234, 5, "/var/tmp/lidar");
  const LoggerFields base = fieldsOf(start);
  struct Case {
    const char* name;
    const char* json;
    // Applies the expected difference to a copy of base. An empty body means that the text must
    // leave every field as it was.
    std::function<void(LoggerFields&)> change;
  } cases[] = {
      {"only_log_to_file", R"({"log_to_file": false})", [](auto& f) { f.to_file = false; }},
      {"level_lower_case", R"({"console_log_level": "warning"})",
       [](auto& f) { f.console_level = LogLevel::WARNING; }},
      {"level_mixed_case_is_info", R"({"console_log_level": "Warning"})",
       [](auto& f) { f.console_level = LogLevel::INFO; }},
      {"level_off", R"({"console_log_level": "off"})",
       [](auto& f) { f.console_level = LogLevel::OFF; }},
      {"level_warn", R"({"file_log_level": "warn"})",
       [](auto& f) { f.file_level = LogLevel::WARNING; }},
      {"console_on_standard_error", R"({"console_stream": "stderr"})",
       [](auto& f) { f.console_stream = ConsoleStream::STDERR; }},
      {"console_stream_unknown_is_standard_output", R"({"console_stream": "STDERR"})",
       [](auto&) {}},
      {"file_level", R"({"file_log_level": "DEBUG"})",
       [](auto& f) { f.file_level = LogLevel::DEBUG; }},
      {"sizes", R"({"max_file_size": 2048, "max_file_num": 3})",
       [](auto& f) {
         f.max_file_size = 2048;
         f.max_file_num = 3;
       }},
      {"size_top_of_range", R"({"max_file_size": 4294967295})",
       [](auto& f) { f.max_file_size = 4294967295u; }},
      {"size_fraction_dropped", R"({"max_file_size": 2.5})", [](auto& f) { f.max_file_size = 2; }},
      {"size_from_boolean", R"({"max_file_num": true})", [](auto& f) { f.max_file_num = 1; }},
      {"directory_and_console", R"({"log_file_dir": "/srv/logs", "log_to_console": false})",
       [](auto& f) {
         f.log_file_dir = "/srv/logs";
         f.to_console = false;
       }},
      {"unlisted_keys_ignored",
       R"({"log_to_callback": false, "device_name": "x", "enable_async": true})", [](auto&) {}},
      {"not_an_object", R"(["log_to_file", false])", [](auto&) {}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so no setting carries over into the next text.
    LoggerConfig config = start;
    config.loadFromJsonString(c.json);
    LoggerFields expected = base;
    c.change(expected);
    EXPECT_EQ(fieldsOf(config), expected) << c.name;
  }
}

// Range failures sit just outside uint32_t: -1 and 4294967296 must be refused instead of wrapping
// to 4294967295 and 0.
TEST(LoggerConfigJsonTest, FailuresAreWrittenThenThrown) {
  struct Case {
    const char* name;
    const char* json;
    const char* text;
  } cases[] = {
      {"boolean_as_string", R"({"log_to_console": "false"})",
       "Type error in JSON config: [json.exception.type_error.302] type must be boolean, but is "
       "string"},
      {"level_as_number", R"({"file_log_level": 4})",
       "Type error in JSON config: [json.exception.type_error.302] type must be string, but is "
       "number"},
      {"size_as_array", R"({"max_file_size": [1]})",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "array"},
      {"negative_size", R"({"max_file_size": -1})",
       "Type error in JSON config: value -1 of key 'max_file_size' is outside 0 to 4294967295"},
      {"count_above_range", R"({"max_file_num": 4294967296})",
       "Type error in JSON config: value 4294967296 of key 'max_file_num' is outside 0 to "
       "4294967295"},
  };
  for (const auto& c : cases) {
    // Names the case in failures raised inside the helper, where a message streamed at the call
    // would not reach.
    SCOPED_TRACE(c.name);
    LoggerConfig config(1, 1, "/tmp");
    tavi_test::expectReportedFailure<std::runtime_error>([&] { config.loadFromJsonString(c.json); },
                                                         c.text);
  }
  // This text breaks off after the colon. The parser's message goes on with position and details,
  // so only its start is compared.
  LoggerConfig config(1, 1, "/tmp");
  tavi_test::expectReportedFailureStartingWith<std::runtime_error>(
      [&] { config.loadFromJsonString(R"({"max_file_size": )"); },
      "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1");
}

}  // namespace
}  // namespace tavi_lidar
