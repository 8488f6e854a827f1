/*
 * Checks how LoggerConfig reads the "logging" section of a TOML file. The tests write the file,
 * construct a LoggerConfig from its path and compare the getters, or capture the failure. Bad
 * input is met in three ways: many unsuitable values quietly give the fallback, an unknown console
 * stream name gives a warning and stdout, and a size or count out of range or a file that cannot
 * be parsed throws std::runtime_error. The tables mark where one way ends and the next begins.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/logger_config.h>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// The directory shows which path was taken: a file without the section keeps "./", while a section
// that is empty or not even a table gives "/tmp". Numbers are converted only if nothing is lost:
// 7.0 gives 7, but 2.5 falls back to 10485760. A boolean counts as a number, so true gives 1, and
// a number as a boolean, so 0 gives false and 2 gives true. Strings are not converted: "false"
// leaves console output on.
TEST(LoggerConfigFileTest, LoggingSectionValuesAndFallbacks) {
  struct Case {
    const char* name;
    const char* toml;
    // Wide enough for 3000000000, yet that value gives the fallback, because it is beyond the
    // signed 32 bit maximum of 2147483647.
    uint32_t max_file_size;
    uint32_t max_file_num;
    std::string dir;
    LogLevel console_level;
    LogLevel file_level;
    bool to_console;
    bool to_file;
  } cases[] = {
      {"no_section_keeps_dot_slash", "[device.a]\nname = \"n\"\n", 10485760, 10, "./",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"empty_section_logs_to_tmp", "[logging]\n", 10485760, 10, "/tmp", LogLevel::INFO,
       LogLevel::INFO, true, true},
      {"not_a_table_gives_every_fallback", "logging = 5\n", 10485760, 10, "/tmp", LogLevel::INFO,
       LogLevel::INFO, true, true},
      {"all_keys",
       "[logging]\nmax_file_size = 4096\nmax_file_num = 3\nlog_file_dir = \"/srv/log\"\n"
       "console_log_level = \"error\"\nfile_log_level = \"TRACE\"\nlog_to_console = false\n"
       "log_to_file = false\n",
       4096, 3, "/srv/log", LogLevel::ERROR, LogLevel::TRACE, false, false},
      {"size_beyond_int32", "[logging]\nmax_file_size = 3000000000\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"size_with_fraction", "[logging]\nmax_file_size = 2.5\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"size_integral_float", "[logging]\nmax_file_size = 7.0\n", 7, 10, "/tmp", LogLevel::INFO,
       LogLevel::INFO, true, true},
      {"size_not_a_number", "[logging]\nmax_file_size = nan\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"count_from_boolean", "[logging]\nmax_file_num = true\n", 10485760, 1, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"count_as_string", "[logging]\nmax_file_num = \"4\"\n", 10485760, 10, "/tmp", LogLevel::INFO,
       LogLevel::INFO, true, true},
      {"console_off_from_zero", "[logging]\nlog_to_console = 0\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, false, true},
      {"file_on_from_nonzero", "[logging]\nlog_to_file = 2\n", 10485760, 10, "/tmp", LogLevel::INFO,
       LogLevel::INFO, true, true},
      {"console_string_false_not_accepted", "[logging]\nlog_to_console = \"false\"\n", 10485760, 10,
       "/tmp", LogLevel::INFO, LogLevel::INFO, true, true},
      {"console_level_debug", "[logging]\nconsole_log_level = \"debug\"\n", 10485760, 10, "/tmp",
       LogLevel::DEBUG, LogLevel::INFO, true, true},
      {"console_level_integer", "[logging]\nconsole_log_level = 3\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
      {"directory_not_a_string", "[logging]\nlog_file_dir = 1\n", 10485760, 10, "/tmp",
       LogLevel::INFO, LogLevel::INFO, true, true},
  };
  // One directory serves all rows, and each write replaces the file of the row before.
  tavi_test::TempDir dir;
  for (const auto& c : cases) {
    const LoggerConfig config(dir.write("logging.toml", c.toml));
    EXPECT_EQ(config.getMaxLogFileSize(), c.max_file_size) << c.name;
    EXPECT_EQ(config.getMaxLogFileNum(), c.max_file_num) << c.name;
    EXPECT_EQ(config.getLogFileDir(), c.dir) << c.name;
    EXPECT_EQ(config.getConsoleLogLevel(), c.console_level) << c.name;
    EXPECT_EQ(config.getFileLogLevel(), c.file_level) << c.name;
    EXPECT_EQ(config.shouldLogToConsole(), c.to_console) << c.name;
    EXPECT_EQ(config.shouldLogToFile(), c.to_file) << c.name;
    // No key of the section reaches these.
    EXPECT_TRUE(config.shouldLogToCallback()) << c.name;
    EXPECT_EQ(config.getDeviceName(), "tavi_lidar") << c.name;
    EXPECT_FALSE(config.enableAsync()) << c.name;
  }
}

// Goes through the file what the parser tests check directly, that "off" and "warn" are accepted
// in lower and upper case, and adds the choice of console stream.
TEST(LoggerConfigFileTest, LevelNamesAndConsoleStream) {
  struct Case {
    const char* name;
    // Holds the lines below the section header, which the loop puts in front. The empty text of
    // the first row therefore means an empty section, not a missing one.
    const char* logging;
    LogLevel console_level;
    LogLevel file_level;
    ConsoleStream stream;
  } cases[] = {
      {"defaults", "", LogLevel::INFO, LogLevel::INFO, ConsoleStream::STDOUT},
      {"off_and_warn", "console_log_level = \"off\"\nfile_log_level = \"warn\"\n", LogLevel::OFF,
       LogLevel::WARNING, ConsoleStream::STDOUT},
      {"upper_case", "console_log_level = \"OFF\"\nfile_log_level = \"WARN\"\n", LogLevel::OFF,
       LogLevel::WARNING, ConsoleStream::STDOUT},
      {"standard_error", "console_stream = \"stderr\"\n", LogLevel::INFO, LogLevel::INFO,
       ConsoleStream::STDERR},
      {"standard_output", "console_stream = \"stdout\"\n", LogLevel::INFO, LogLevel::INFO,
       ConsoleStream::STDOUT},
      {"stream_not_a_string", "console_stream = 2\n", LogLevel::INFO, LogLevel::INFO,
       ConsoleStream::STDOUT},
  };
  tavi_test::TempDir dir;
  for (const auto& c : cases) {
    const LoggerConfig config(dir.write("logging.toml", std::string("[logging]\n") + c.logging));
    EXPECT_EQ(config.getConsoleLogLevel(), c.console_level) << c.name;
    EXPECT_EQ(config.getFileLogLevel(), c.file_level) << c.name;
    EXPECT_EQ(config.getConsoleStream(), c.stream) << c.name;
  }
  const std::string path = dir.write("logging.toml", "[logging]\nconsole_stream = \"err\"\n");
  // Started before the construction, so that a warning written while the file is read is caught.
  testing::internal::CaptureStderr();
  // An unknown name does not stop the load: "err" is replaced by stdout, and the warning names the
  // value, the key path and the file.
  EXPECT_EQ(LoggerConfig(path).getConsoleStream(), ConsoleStream::STDOUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: unknown console stream \"err\" for key 'console_stream', using stdout (key "
            "'logging.console_stream' in '" +
                path + "')\n");
}

// The other side of the fallbacks above. 3000000000 lies within 0 to 4294967295 and falls back,
// but 5000000000 lies outside and throws. In the same way 2.5 falls back while -2.5 throws, so the
// range counts before the fraction does. Infinity is out of range, whereas nan in the earlier
// table falls back.
TEST(LoggerConfigFileTest, SizesOutsideTheFieldRangeAreErrors) {
  struct Case {
    const char* name;
    const char* toml;
    // The middle of the expected text. The loop adds the common prefix in front and the file path
    // with the closing bracket behind.
    const char* detail;
  } cases[] = {
      {"negative_size", "max_file_size = -1",
       "value -1 of key 'max_file_size' is outside 0 to 4294967295 (key 'logging.max_file_size'"},
      {"negative_fraction", "max_file_size = -2.5",
       "value -2.5 of key 'max_file_size' is outside 0 to 4294967295 (key "
       "'logging.max_file_size'"},
      {"count_above_unsigned_32_bits", "max_file_num = 5000000000",
       "value 5000000000 of key 'max_file_num' is outside 0 to 4294967295 (key "
       "'logging.max_file_num'"},
      {"infinite_count", "max_file_num = inf",
       "value inf of key 'max_file_num' is outside 0 to 4294967295 (key 'logging.max_file_num'"},
  };
  tavi_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("logging.toml", std::string("[logging]\n") + c.toml + "\n");
    // The prefix is that of a parse error even though the file is valid TOML. DeviceConfig reports
    // its range errors with another prefix.
    tavi_test::expectReportedFailure<std::runtime_error>(
        [&] { LoggerConfig config(path); },
        std::string("Error parsing config file: ") + c.detail + " in '" + path + "')");
  }
}

TEST(LoggerConfigFileTest, ParseErrorNamesTheFileFirst) {
  tavi_test::TempDir dir;
  // The header lacks its closing bracket, so parsing already fails on the first line.
  const std::string path = dir.write("logging.toml", "[logging\nmax_file_num = 3\n");
  const auto failure =
      tavi_test::captureFailure<std::runtime_error>([&] { LoggerConfig config(path); });
  ASSERT_TRUE(failure.thrown);
  EXPECT_EQ(failure.what.rfind("Error parsing config file: ", 0), 0u) << failure.what;
  EXPECT_NE(failure.what.find("(at line 1, column "), std::string::npos) << failure.what;
  // Standard error holds one line more than the exception: a line with the path comes first, then
  // the thrown text. For that reason expectReportedFailure, which expects the two to be equal,
  // does not fit here.
  EXPECT_EQ(failure.stderr_text,
            "parsing config file: " + path + " failed\n" + failure.what + "\n");

  const std::string missing = (dir.path() / "missing.toml").string();
  tavi_test::Failure missing_failure =
      tavi_test::captureFailure<std::runtime_error>([&] { LoggerConfig config(missing); });
  const std::string text =
      "Error parsing config file: File could not be opened for reading (in '" + missing + "')";
  // With no line or column in it, this text can be compared in full. The extra line with the path
  // comes first here too, so a file that cannot be opened is reported like one that cannot be
  // parsed.
  EXPECT_EQ(missing_failure.what, text);
  EXPECT_EQ(missing_failure.stderr_text,
            "parsing config file: " + missing + " failed\n" + text + "\n");
}

}  // namespace
}  // namespace tavi_lidar
