/*
 * Drives the library's Logger from construction to destruction and checks where records end up:
 * the console, a rotating file or a host callback. Typically a test builds a LoggerConfig from
 * JSON text, passes it to a Logger, which becomes spdlog's default logger, and logs through the
 * TAVI_LOG macros. Results are read back from captured standard streams, from files in a scratch
 * directory and from a list that the callback fills under a mutex. The default logger is
 * process-wide state, so the fixture saves it before a test and restores it afterwards.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <tavi_lidar/lidar_capabilities.h>
#include <tavi_lidar/logger.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config_test_support.h"
#include "detail/capability/single_line_capabilities.h"
#include "detail/log.h"
#include "detail/logger/callback_sink.h"
#include "detail/logger/plain_lines.h"

namespace tavi_lidar {
namespace {

namespace fs = std::filesystem;

// Each test builds the process-wide logger; the one installed before is put
// back afterwards so that other tests keep a working default logger.
class LoggerTest : public testing::Test {
 protected:
  // Holding the shared pointer keeps the earlier logger alive while a test's Logger takes its
  // place as the default.
  void SetUp() override { previous_ = spdlog::default_logger(); }

  // Destroying a Logger leaves no default logger behind, so the restore has to come second. Its
  // farewell line on standard output is captured and dropped to keep the test report readable. A
  // test that has already reset logger_ skips this part.
  void TearDown() override {
    if (logger_) {
      testing::internal::CaptureStdout();
      logger_.reset();
      testing::internal::GetCapturedStdout();
    }
    spdlog::set_default_logger(previous_);
  }

  // Files in dir_ (console off unless the JSON text turns it on).
  std::shared_ptr<LoggerConfig> configInDir(const std::string& json,
                                            uint32_t max_file_size = 1 << 20,
                                            uint32_t max_file_num = 3) {
    // A new LoggerConfig logs to the console, so the first load switches that off. The second load
    // comes later and may switch it on again; keys it does not mention keep their values, so "{}"
    // changes nothing. The default of 1 << 20 bytes (1 MiB) is far above what these short tests
    // write, which keeps them to one file.
    auto config = std::make_shared<LoggerConfig>(max_file_size, max_file_num, dir_.path().string());
    config->loadFromJsonString(R"({"log_to_console": false})");
    config->loadFromJsonString(json);
    return config;
  }

  void makeLogger(std::shared_ptr<LoggerConfig> config) {
    logger_ = std::make_unique<Logger>(std::move(config));
  }

  // Directory iteration has no defined order, so the paths are sorted to give the same result on
  // each run. A directory that does not exist makes the iterator throw.
  std::vector<fs::path> filesIn(const fs::path& dir) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // The only log file of a logger that has not rotated.
  std::string onlyLogFileContent() const {
    const auto files = filesIn(dir_.path());
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // string. EXPECT records the failure, and the check below keeps front() from being called on
    // an empty vector.
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) {
      return {};
    }
    std::ifstream in(files.front());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Records the forwarded messages.
  std::function<void(const LogMessage&)> recorder() {
    // The lambda keeps a pointer to the fixture, so the logger must drop it before the fixture is
    // gone; TearDown sees to that by resetting logger_. The lock lets the callback run on
    // whichever thread logs.
    return [this](const LogMessage& message) {
      std::lock_guard<std::mutex> lock(received_mutex_);
      received_.push_back(message);
    };
  }
  std::vector<std::pair<int32_t, std::string>> received() {
    // Copies level and text out under the lock, so a test compares a snapshot that later records
    // cannot change.
    std::lock_guard<std::mutex> lock(received_mutex_);
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto& message : received_) {
      out.emplace_back(message.level, message.message);
    }
    return out;
  }

  // Declared before logger_, so the directory object is destroyed after the logger that writes
  // into it.
  tavi_test::TempDir dir_;
  std::unique_ptr<Logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
  std::mutex received_mutex_;
  std::vector<LogMessage> received_;
};

// "[<date> <time>.<ms>] [<level>] [<file>:<line>] <message>" with this file.
std::string lineTail(const char* level, int line, const std::string& message) {
  return std::string("] [") + level + "] [" + __FILE__ + ":" + std::to_string(line) + "] " +
         message + "\n";
}

// Matches an opening bracket (1), the date (10), a space (1), the time (8), a dot (1) and
// milliseconds (3). That makes 24 characters, which is why the tests compare from substr(24) on.
const std::regex kTimestamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

TEST_F(LoggerTest, WithoutConfigurationThreeSinksAtInfoAndATimeStampedFile) {
  // Without a configuration the logger writes to "./logs", so the test moves into the scratch
  // directory first. The destructor moves back even when an ASSERT leaves the test early.
  struct WorkingDirectory {
    explicit WorkingDirectory(const fs::path& path) : previous(fs::current_path()) {
      fs::current_path(path);
    }
    ~WorkingDirectory() { fs::current_path(previous); }
    fs::path previous;
  } in_scratch_dir(dir_.path());

  // The same clock as the logger's: std::time() may read a coarser clock that
  // lags a second boundary by a few milliseconds.
  const auto now = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  // The file name carries the construction time, so construction is bracketed by two readings of
  // the clock.
  const std::time_t before = now();
  testing::internal::CaptureStdout();
  makeLogger(nullptr);
  testing::internal::GetCapturedStdout();
  const std::time_t after = now();

  const auto logger = spdlog::default_logger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->name(), "tavi_lidar");
  // The logger itself lets everything through and flushes after each record; the filtering is left
  // to the sinks, which are checked for info below.
  EXPECT_EQ(logger->level(), spdlog::level::trace);
  EXPECT_EQ(logger->flush_level(), spdlog::level::trace);
  const auto& sinks = logger->sinks();
  ASSERT_EQ(sinks.size(), 3u);
  EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sinks[0]), nullptr);
  const auto file_sink = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(sinks[1]);
  ASSERT_NE(file_sink, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<detail::CallbackSink>(sinks[2]), nullptr);
  for (const auto& sink : sinks) {
    EXPECT_EQ(sink->level(), spdlog::level::info);
  }

  std::smatch match;
  const std::string name = file_sink->filename();
  // This has to be an ASSERT, because match[1] is used below and holds the time stamp only after a
  // match.
  ASSERT_TRUE(std::regex_match(
      name, match, std::regex(R"(\./logs/tavi_lidar_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})\.log)")))
      << name;
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / fs::path(name).filename()));
  std::tm stamp{};
  std::istringstream(match[1].str()) >> std::get_time(&stamp, "%Y-%m-%d_%H-%M-%S");
  // std::get_time does not determine daylight saving time. With -1 std::mktime works it out from
  // the date; the zero from the initializer would claim standard time and shift a summer stamp by
  // an hour.
  stamp.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&stamp);
  // Both sides have whole-second precision, so equality is allowed: a logger built within second
  // 100 has before, stamped and after all equal to 100.
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

TEST_F(LoggerTest, ConsoleAndFileSwitchedOffProduceNoOutput) {
  // No settings key turns the callback sink off; without a host callback it
  // writes nothing.
  testing::internal::CaptureStdout();
  makeLogger(configInDir(R"({"log_to_file": false})"));
  // Critical is the highest level a record can have, so the silence comes from missing outputs and
  // not from level filtering.
  TAVI_LOG_CRITICAL("nobody hears this {}", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(LoggerTest, DebugRecordReachesOnlyADebugLevelFile) {
  testing::internal::CaptureStdout();
  // The console keeps its default level of info, so a debug record passes the file sink alone. The
  // callback follows the console level and stays silent too.
  makeLogger(configInDir(R"({"log_to_console": true, "file_log_level": "debug"})"));
  logger_->setLogCallback(recorder());
  TAVI_LOG_DEBUG("only in the file {}", 7);
  // Must stay directly below the log call, since the expected source line is computed from its own
  // position.
  const int line = __LINE__ - 1;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(received().empty());

  const std::string content = onlyLogFileContent();
  EXPECT_TRUE(std::regex_search(content, kTimestamp)) << content;
  // The file holds a single record, so everything after the 24 timestamp characters must equal the
  // expected tail, including the newline.
  EXPECT_EQ(content.substr(24), lineTail("debug", line, "only in the file 7"));
}

TEST_F(LoggerTest, CallbackReceivesLevelNumbersAndThePayload) {
  testing::internal::CaptureStdout();
  makeLogger(configInDir(R"({"log_to_console": true})"));
  logger_->setLogCallback(recorder());
  TAVI_LOG_DEBUG("below the console level");
  TAVI_LOG_INFO("value {}", 5);
  const int info_line = __LINE__ - 1;
  TAVI_LOG_WARN("warned");
  TAVI_LOG_ERROR("failed {}", "twice");
  const std::string console = testing::internal::GetCapturedStdout();

  // The numbers are spdlog's levels: 2 is info, 3 warning and 4 error. The debug record is
  // missing, and the texts come without timestamp or source location.
  const std::vector<std::pair<int32_t, std::string>> expected{
      {2, "value 5"}, {3, "warned"}, {4, "failed twice"}};
  EXPECT_EQ(received(), expected);
  // The console has the same three records, fully formatted.
  EXPECT_TRUE(std::regex_search(console, kTimestamp)) << console;
  // Cuts the first line out, newline included. It runs from index 24 to the newline at index n,
  // which is n - 24 + 1 = n - 23 characters.
  EXPECT_EQ(console.substr(24, console.find('\n') - 23), lineTail("info", info_line, "value 5"));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3);
}

TEST_F(LoggerTest, CallbackFollowsTheConsoleLevel) {
  testing::internal::CaptureStdout();
  // Console and file get different levels, so the result shows which of the two the callback
  // obeys: the file takes the warning, the callback does not.
  makeLogger(configInDir(
      R"({"log_to_console": true, "console_log_level": "error", "file_log_level": "trace"})"));
  logger_->setLogCallback(recorder());
  TAVI_LOG_WARN("warned");
  TAVI_LOG_ERROR("failed");
  const std::string console = testing::internal::GetCapturedStdout();

  const std::vector<std::pair<int32_t, std::string>> expected{{4, "failed"}};
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(console.find("warned"), std::string::npos);
  EXPECT_NE(console.find("] [error] ["), std::string::npos);
  const std::string file = onlyLogFileContent();
  EXPECT_NE(file.find("] [warning] ["), std::string::npos);
  EXPECT_NE(file.find("] [error] ["), std::string::npos);
}

TEST_F(LoggerTest, EmptyCallbackStopsForwardingAndKeepsTheSink) {
  makeLogger(configInDir(R"({"log_to_file": false})"));
  logger_->setLogCallback(recorder());
  TAVI_LOG_INFO("forwarded");
  // An empty std::function removes the callback but not its sink, so the sink count below is still
  // 1 and a later callback needs no new sink.
  logger_->setLogCallback({});
  TAVI_LOG_INFO("not forwarded");

  const std::vector<std::pair<int32_t, std::string>> expected{{2, "forwarded"}};
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), 1u);
}

TEST_F(LoggerTest, RotationCountsBytesAndKeepsTheConfiguredNumberOfFiles) {
  // The timestamp and the text alone take 24 + 10 = 34 bytes per record, so 40 records need at
  // least 1360 bytes. Three files of 400 bytes hold 1200, so the oldest records must be dropped.
  constexpr uint32_t kMaxBytes = 400;
  makeLogger(configInDir("{}", kMaxBytes, 2));
  for (int i = 0; i < 40; ++i) {
    TAVI_LOG_INFO("record {:03}", i);
  }

  const auto files = filesIn(dir_.path());
  ASSERT_EQ(files.size(), 3u);  // the current file and two rotated ones
  // The character class has no dot, so rotated names such as "<stem>.1.log" do not match and the
  // current file is the one found.
  const auto current = std::find_if(files.begin(), files.end(), [](const fs::path& file) {
    return std::regex_match(file.filename().string(), std::regex(R"(tavi_lidar_[0-9_-]+\.log)"));
  });
  ASSERT_NE(current, files.end());
  const std::string stem = current->stem().string();
  const fs::path first_rotated = dir_.path() / (stem + ".1.log");
  EXPECT_TRUE(fs::exists(first_rotated));
  EXPECT_TRUE(fs::exists(dir_.path() / (stem + ".2.log")));
  for (const auto& file : files) {
    EXPECT_LE(fs::file_size(file), kMaxBytes) << file;
  }
  // The newest record is in the current file, older ones in ".1".
  auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  EXPECT_NE(read(*current).find("record 039"), std::string::npos);
  const std::string rotated = read(first_rotated);
  EXPECT_EQ(rotated.find("record 039"), std::string::npos);
  // Record numbers run from 000 to 039, so "record 0" matches any of them; the check shows that
  // the rotated file holds records at all.
  EXPECT_NE(rotated.find("record 0"), std::string::npos);
}

TEST_F(LoggerTest, SinkThatCannotBeBuiltLeavesThePreviousLogger) {
  // A regular file used as a parent directory: no "logs" directory can be created below it,
  // whatever rights the test runs with.
  const std::string blocker = dir_.write("not_a_directory", "");
  struct Case {
    const char* name;
    std::shared_ptr<LoggerConfig> config;
  } cases[] = {
      {"unopenable_file", std::make_shared<LoggerConfig>(1024, 2, blocker + "/logs")},
      {"size_zero", std::make_shared<LoggerConfig>(0, 2, dir_.path().string())},
      {"too_many_files", std::make_shared<LoggerConfig>(1024, 300000, dir_.path().string())},
  };
  const auto installed = spdlog::default_logger();
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // The constructor must throw before it replaces the default logger. These configurations leave
    // the console on, so its output is captured for the duration of the attempt.
    EXPECT_THROW(Logger logger(c.config), spdlog::spdlog_ex) << c.name;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(spdlog::default_logger(), installed) << c.name;
  }
}

TEST_F(LoggerTest, DestructionRemovesTheLoggerAndLaterCallsAreHarmless) {
  makeLogger(configInDir(R"({"log_to_file": false})"));
  std::atomic<int> calls{0};
  logger_->setLogCallback([&](const LogMessage&) { ++calls; });
  // A thread that is in the middle of a log call holds the logger like this.
  const auto held = spdlog::default_logger();

  testing::internal::CaptureStdout();
  logger_.reset();
  // The console is switched off here, so this line is written directly to standard output and not
  // as a log record.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Logger destroyed\n");
  EXPECT_EQ(spdlog::default_logger(), nullptr);

  TAVI_LOG_ERROR("after destruction {}", 1);
  // The shared pointer keeps the spdlog logger usable, yet its record must no longer reach the
  // host callback, whose captured objects may be gone by then.
  held->error("through a logger still held");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(LoggerTest, ConsoleOnStandardErrorLeavesStandardOutputEmpty) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  makeLogger(configInDir(
      R"({"log_to_console": true, "console_stream": "stderr", "console_log_level": "warning"})"));
  TAVI_LOG_INFO("below the console level");
  TAVI_LOG_WARN("warned {}", 1);
  const int warn_line = __LINE__ - 1;
  // The library's plain lines become records: at info, below the console
  // level, like "Logger destroyed" below.
  TAVI_PLAIN_LINE(spdlog::level::info, OUT, "Joined multicast group on interface: 127.0.0.1");
  TAVI_PLAIN_LINE(spdlog::level::err, ERR, "Error: EADDRINUSE - address already in use");
  // Destroyed while both streams are still captured, so the checks cover its farewell line as
  // well.
  logger_.reset();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  std::istringstream lines(console);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  // std::getline removes the newline that lineTail expects, so it is added back before comparing.
  EXPECT_EQ(first.substr(24) + "\n", lineTail("warning", warn_line, "warned 1")) << console;
  EXPECT_NE(second.find("] [error] ["), std::string::npos) << console;
  EXPECT_NE(second.find("] Error: EADDRINUSE - address already in use"), std::string::npos);
  // Five messages were produced, but the two info lines and the farewell line are below the
  // warning level, which leaves two.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2) << console;
}

TEST_F(LoggerTest, PlainLinesKeepTheirStreamsWithTheDefaultConsole) {
  // With the console on standard output, plain lines bypass the records: they appear without
  // timestamp or level, each on the stream named in the call, even though the console level is
  // off.
  makeLogger(configInDir(R"({"log_to_console": true, "console_log_level": "off"})"));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TAVI_PLAIN_LINE(spdlog::level::info, OUT, "erase device 127.0.0.1");
  TAVI_PLAIN_LINE(spdlog::level::err, ERR, "Discovery callback failed");
  TAVI_LOG_CRITICAL("not on a console that is off");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "erase device 127.0.0.1\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Discovery callback failed\n");
}

TEST_F(LoggerTest, LibraryLinesNameTheirSourceRelativeToTheSourceTree) {
  testing::internal::CaptureStdout();
  makeLogger(configInDir(R"({"log_to_console": true})"));
  SingleLineCapabilities capabilities;
  // The unsupported stream type is just a convenient way to make library code log an error of its
  // own.
  EXPECT_FALSE(capabilities.isStreamFreqSupported(LidarStreamType::POINT_CLOUD, 15.0));
  const std::string console = testing::internal::GetCapturedStdout();
  // The bracket directly before "src/" rules out an absolute path, and the line number is left
  // open so that edits to that source do not break the test.
  EXPECT_TRUE(std::regex_search(
      console,
      std::regex(
          R"(\] \[error\] \[src/lidar_capabilities\.cpp:[0-9]+\] Stream type 1 is not supported\n$)")))
      << console;
}

TEST_F(LoggerTest, ReplacingTheCallbackWhileRecordsAreForwarded) {
  makeLogger(configInDir(R"({"log_to_file": false})"));
  // A callback may still run while its replacement is being installed, never
  // after setLogCallback has returned.
  std::atomic<int> installing{0};
  std::atomic<int> installed{0};
  std::atomic<int> stale_calls{0};
  std::atomic<int> calls{0};
  auto callbackWithId = [&](int id) {
    // The id is copied because it is a parameter of the enclosing lambda and is gone when the
    // callback runs. The counters are captured by reference and outlive the writer thread.
    return [&, id](const LogMessage&) {
      ++calls;
      // Read `installing` first: both only grow and `installed` is stored
      // before the next `installing`, so this order cannot see a stale pair.
      if (id != installing.load() && id != installed.load()) {
        ++stale_calls;
      }
    };
  };

  std::thread writer([] {
    for (int i = 0; i < 3000; ++i) {
      TAVI_LOG_INFO("record {}", i);
    }
  });
  for (int id = 1; id <= 300; ++id) {
    // While callback 5 is being installed, installing is 5 and installed is 4, so calls from 4 and
    // 5 are accepted and one from 3 counts as stale.
    installing = id;
    logger_->setLogCallback(callbackWithId(id));
    installed = id;
  }
  // After the join no more records are produced, so the counters read below are final.
  writer.join();

  EXPECT_EQ(stale_calls.load(), 0);
  logger_->setLogCallback({});
  const int before = calls.load();
  TAVI_LOG_INFO("after the callback was removed");
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace tavi_lidar
