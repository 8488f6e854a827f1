// Standard output carries the tool's results only: the library's lines, its
// plain ones included, go to standard error, and --log-level decides which.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"

namespace {

using tavi_test::CliRun;
using tavi_test::runCli;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliOutputStreams, VerboseGetPrintsOnlyTheResultOnStandardOutput) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  const CliRun run = runCli({"-v", "get", "SCAN_SPEED", "--ip", "127.0.0.1", "--port",
                             std::to_string(simulator->port())});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Compared whole rather than searched, so a single library line on standard output fails the
  // test even with -v.
  EXPECT_EQ(run.out, "900\n");
  // The library's lines are all there, on standard error, with their source
  // path relative to the source tree.
  EXPECT_TRUE(std::regex_search(
      run.err,
      std::regex(
          R"(\] \[info\] \[src/detail/device/device_impl\.cpp:\d+\] Device tavi-lidar initialized\n)")))
      << run.err;
  // A slash right after the bracket would mean an absolute source path in a log line.
  EXPECT_FALSE(contains(run.err, "[/")) << run.err;
}

TEST(CliOutputStreams, LogLevelGovernsTheWarningsAboutAConfigurationFile) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  const std::string path = ::testing::TempDir() + "tavi_cli_misspelled.toml";
  {
    // The inner block closes the stream, and so flushes the file, before the tool is started to
    // read it.
    std::ofstream file(path);
    // The entry is usable apart from the misspelled key 'typ', so the warning is the only thing
    // the runs below should differ in.
    file << "[device.front]\nname = \"front\"\ntyp = \"single_line\"\n"
            "[device.front.network]\nip = \"127.0.0.1\"\nport = "
         << simulator->port() << "\n";
  }
  const CliRun warned = runCli({"get", "SCAN_SPEED", "--config", path});
  // An unknown key is a warning and not a failure: the status stays 0 and the value is still
  // printed.
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.out, "900\n");
  EXPECT_TRUE(
      contains(warned.err,
               "Warning: unknown key 'typ' ignored (key 'device.front.typ' in '" + path + "')\n"))
      << warned.err;

  const CliRun quiet = runCli({"get", "SCAN_SPEED", "--config", path, "--log-level", "error"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "900\n");
  // At level error the warning is filtered out and nothing else may take its place, hence the
  // comparison with an empty string.
  EXPECT_EQ(quiet.err, "");

  // The library's own spellings of the levels are the tool's too.
  const CliRun off = runCli({"get", "SCAN_SPEED", "--config", path, "--log-level", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.err, "");
  const CliRun warn = runCli({"get", "SCAN_SPEED", "--config", path, "--log-level", "warn"});
  EXPECT_EQ(warn.exit_code, 0) << warn.err;
  EXPECT_TRUE(contains(warn.err, "unknown key 'typ'")) << warn.err;
  std::remove(path.c_str());
}

// Multicast only inside a namespace of the test's own.
TEST(CliOutputStreams, DiscoverLeavesOnlyItsResultsOnStandardOutput) {
  // Filled by reference inside the lambda and checked after it, because GTEST_SKIP returns from
  // the function it stands in and would only leave the lambda.
  CliRun quiet;
  CliRun chatty;
  uint16_t port = 0;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_lidar_sim::SimulatorConfig config;
    // Discovery works over multicast DNS, so the simulator has to announce itself there to be
    // found.
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    port = simulator->port();
    // The same search runs twice at different log levels; the results on standard output must be
    // identical, and only standard error may change.
    quiet = runCli({"discover", "--seconds", "1.5", "--log-level", "error"});
    chatty = runCli({"discover", "--seconds", "1.5", "--log-level", "info"});
  });
  // A non-empty string is the reason the namespace could not be made; the two results would then
  // hold nothing worth checking.
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  // The whole expected output, with the 1.5 s of the option echoed and the simulator's own port in
  // the arrival line, so one extra line is a failure.
  const std::string results =
      "watching the local IPv4 networks for 1.5 s (multicast DNS)...\n"
      "arrived  127.0.0.1:" +
      std::to_string(port) + "\n1 lidar seen\n";
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, results);
  EXPECT_EQ(quiet.err, "");

  EXPECT_EQ(chatty.exit_code, 0) << chatty.err;
  EXPECT_EQ(chatty.out, results);
  EXPECT_TRUE(std::regex_search(
      chatty.err,
      std::regex(R"(\] \[info\] \[[^\]]+\] Joined multicast group on interface: 127\.0\.0\.1\n)")))
      << chatty.err;
  // This line comes from the logger's own teardown, so it shows that output written that late goes
  // to standard error as well.
  EXPECT_TRUE(contains(chatty.err, "] Logger destroyed\n")) << chatty.err;
}

}  // namespace

// A device-manager file builds the library's own logger (console on standard
// output at info level, log files in ./logs without a [logging] section):
// the tool's logging wins over it, and log files come only with --log-dir.
TEST(CliOutputStreams, ManagerFilesLoggingGivesWayToTheToolsOwn) {
  // One row per source of logging settings: none, the manager file, or the command line.
  struct Case {
    const char* name;
    const char* logging;  // the file's [logging] section
    bool log_dir;         // --log-dir given
  };
  const Case cases[] = {
      {"no [logging]", "", false},
      {"[logging] at info on stdout, files in its own directory",
       "[logging]\nconsole_log_level = \"info\"\nlog_to_file = true\nlog_file_dir = "
       "\"file-logs\"\n",
       false},
      {"--log-dir", "", true},
  };
  tavi_lidar_sim::SimulatorConfig config;
  auto simulator = tavi_test::startSimulator(config);
  const std::filesystem::path previous = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, found as the distance of the reference c from the start of the array, ends
    // the name: "-0", "-1" and "-2" give each row its own folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("tavi-cli-manager-" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The child process inherits this directory, so relative log folders such as "logs" and
    // "file-logs" would appear inside dir, where the checks look for them.
    std::filesystem::current_path(dir);
    {
      std::ofstream file(dir / "lidars.toml");
      file << c.logging << "[device.front]\nname = \"front\"\nmodel = \"single_line\"\n"
           << "[device.front.network]\nip = \"127.0.0.1\"\nport = " << simulator->port() << "\n";
    }
    std::vector<std::string> args = {"--log-level", "error"};
    if (c.log_dir) {
      args.insert(args.end(), {"--log-dir", (dir / "asked").string()});
    }
    args.insert(args.end(), {"serve", "--manager", (dir / "lidars.toml").string(), "--ws-port", "0",
                             "--duration", "1"});
    const CliRun run = runCli(args);
    // Restored before the checks and the clean-up, so that remove_all does not delete the
    // directory the test process is standing in.
    std::filesystem::current_path(previous);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(contains(run.out, "[info]")) << run.out;
    EXPECT_FALSE(contains(run.err, "[info]")) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
    EXPECT_FALSE(std::filesystem::exists(dir / "file-logs"));
    // Checked in both directions: the folder must exist in the row that passes --log-dir and must
    // be absent in the others.
    EXPECT_EQ(std::filesystem::exists(dir / "asked"), c.log_dir);
    if (c.log_dir) {
      // is_empty throws on a missing path, so it is asked only in the row that expects the folder.
      EXPECT_FALSE(std::filesystem::is_empty(dir / "asked"));
    }
    std::filesystem::remove_all(dir);
  }
}
