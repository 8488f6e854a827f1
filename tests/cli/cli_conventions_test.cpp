// What a user and a script may rely on from the tool: exit statuses and the
// one error line, --version, --json documents, and a status line that fits
// the terminal.

#include <gtest/gtest.h>
#include <tavi_lidar/version.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "status_fields.h"
#include "stream_figures.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"

namespace {

using nlohmann::json;
using tavi_test::CliRun;
using tavi_test::runCli;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A table of wrong command lines, each held to the same contract: exit status 2, nothing on
// standard output, and a single error line that starts with the tool's name.
TEST(CliConventions, UsageErrorsExitTwoWithOneLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  // Port 9 on loopback: nobody answers, and none of these gets that far.
  const std::vector<std::string> lidar = {"--ip", "127.0.0.1", "--port", "9"};
  // Takes the arguments by value and appends the address, so the command and its own arguments
  // stay in front and the table rows stay short.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), lidar.begin(), lidar.end());
    return args;
  };
  const Case cases[] = {
      {"no command", {}, "which command?"},
      {"unknown command", {"fly"}, "unknown command 'fly'"},
      {"unknown flag", with({"get", "SCAN_SPEED", "--bogus"}), "--bogus"},
      {"missing argument", {"get"}, "OPTION is required"},
      {"malformed address", {"get", "SCAN_SPEED", "--ip", "10.0.0"}, "--ip"},
      {"value out of range", with({"scan", "--png", "x.png", "--size", "5"}), "--size"},
      {"flags that exclude each other", with({"info", "--config", TAVI_LIDAR_CLI_PATH}),
       "--ip excludes --config"},
      {"no lidar named", {"get", "SCAN_SPEED"}, "give --ip ADDRESS"},
      {"--loop without --replay", with({"view", "--loop"}), "--loop requires --replay"},
      {"--rate without --replay", with({"view", "--rate", "2"}), "--rate requires --replay"},
      {"--replay with a lidar", with({"view", "--replay", "x.mcap"}), "takes no --ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts a process of its own, so no state carries over from one case to the next.
    const CliRun run = runCli(c.args);
    EXPECT_EQ(run.exit_code, 2);
    // A script that reads standard output must not mistake an error text for a result.
    EXPECT_TRUE(run.out.empty()) << run.out;
    // rfind() with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(run.err.rfind("tavi-lidar: ", 0), 0u) << run.err;
    // Exactly one newline: a usage text printed after the error would fail here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Only a part of the line is compared, so the wording around it may change.
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
}

TEST(CliConventions, BothToolsAndTheLibraryTellTheirVersion) {
  const std::string version = std::to_string(TAVI_LIDAR_VERSION_MAJOR) + "." +
                              std::to_string(TAVI_LIDAR_VERSION_MINOR) + "." +
                              std::to_string(TAVI_LIDAR_VERSION_PATCH);
  // The header has the version both as numbers and as text; this fails if only one of them is
  // changed.
  EXPECT_EQ(TAVI_LIDAR_VERSION_STRING, version);
  const tavi_lidar::Version library = tavi_lidar::libraryVersion();
  // The macros come from the header this test is compiled with, the library's value from the
  // compiled library, so an outdated library shows up here.
  EXPECT_EQ(std::string(library.text), version);
  EXPECT_EQ(library.major, TAVI_LIDAR_VERSION_MAJOR);

  const CliRun cli = runCli({"--version"});
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  // The tool names its own version and the library's separately; built together, the two have to
  // agree.
  EXPECT_EQ(cli.out, "tavi-lidar " + version + " (library " + version + ")\n");
  const CliRun sim = tavi_test::runProgram(TAVI_LIDAR_SIM_PATH, {"--version"});
  EXPECT_EQ(sim.exit_code, 0) << sim.err;
  EXPECT_EQ(sim.out, "tavi-lidar-sim " + version + "\n");
}

// Standard output holds the document and nothing else: json::parse refuses
// anything before or after it.
json document(const CliRun& run) {
  try {
    return json::parse(run.out);
  } catch (const std::exception& e) {
    // Records the failure with the raw output and goes on, since an ASSERT cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "not one JSON document (" << e.what() << "):\n" << run.out;
    return json();
  }
}

// Gives every test a simulated lidar of its own on loopback, started before the test body and
// released with the fixture.
class CliJson : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = tavi_test::startSimulator(); }
  // Adds the simulator's address after the test's own arguments, so a test names only the command
  // and its flags.
  CliRun run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--ip", "127.0.0.1", "--port", std::to_string(simulator_->port())});
    return runCli(args);
  }
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
};

TEST_F(CliJson, InfoAndGetGiveTypedValues) {
  const CliRun info = run({"info", "--json"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const json identity = document(info);
  EXPECT_EQ(identity["serial_number"], "TQ410SIM0001");
  EXPECT_EQ(identity["ip"], "127.0.0.1");
  EXPECT_EQ(identity["port"], simulator_->port());
  // Compared as a number: a value given as the text "900" would not be equal. Addresses are
  // expected as text.
  EXPECT_EQ(identity["options"]["SCAN_SPEED"], 900);
  EXPECT_EQ(identity["options"]["IP_ADDRESS"], "127.0.0.1");
  EXPECT_EQ(identity["options"]["MAC_ADDRESS"], "02:54:51:00:24:01");
  EXPECT_EQ(identity["options"]["WARNING_INFO"], 0);
  // This option must be absent from the document altogether, not merely be null.
  EXPECT_FALSE(identity["options"].contains("ENABLE_STREAMING"));
  // No errors means an empty object, so a script can walk the entries without first testing for
  // null.
  EXPECT_EQ(identity["errors"], json::object());

  // The second row asks for the option in lower case and expects its upper-case name in the
  // answer.
  const struct {
    const char* option;
    json expected;
  } gets[] = {
      {"SCAN_SPEED", {{"option", "SCAN_SPEED"}, {"value", 900}}},
      {"serial_number", {{"option", "SERIAL_NUMBER"}, {"value", "TQ410SIM0001"}}},
      {"SUBNET_MASK", {{"option", "SUBNET_MASK"}, {"value", "255.255.255.0"}}},
  };
  for (const auto& g : gets) {
    SCOPED_TRACE(g.option);
    const CliRun get = run({"get", g.option, "--json"});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    // The whole document is compared, so an additional key would fail as well.
    EXPECT_EQ(document(get), g.expected);
  }
}

TEST_F(CliJson, StreamSummaryIsOneDocumentAndTheLiveLineGoesToStandardError) {
  // The system clock in nanoseconds since the epoch, so that it can be compared with the host
  // times in the summary. Steady clock readings would have no common origin with them.
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before_ns = now_ns();
  const CliRun stream = run({"stream", "--duration", "1.5", "--json"});
  const int64_t after_ns = now_ns();
  ASSERT_EQ(stream.exit_code, 0) << stream.err;
  const json summary = document(stream);
  // A missing key yields 0 instead of an exception, and the next expectation then reports it
  // together with the document.
  const uint64_t revolutions = summary.value("revolutions", uint64_t{0});
  EXPECT_GT(revolutions, 0u) << summary;
  // Holds for any number of revolutions: 20 of them must give exactly 72000 points, so one short
  // revolution breaks the equation.
  EXPECT_EQ(summary["points"], revolutions * 3600) << summary;
  EXPECT_EQ(summary["missing"], 0) << summary;
  EXPECT_EQ(summary["incomplete"], 0) << summary;
  // Looser than the 1.5 seconds asked for; the test is about the document, not about exact timing.
  EXPECT_GT(summary["seconds"].get<double>(), 1.0) << summary;
  EXPECT_GT(summary["revolutions_per_second"].get<double>(), 0.0) << summary;
  // At least, not equal: the library may have published revolutions that the tool did not count.
  EXPECT_GE(summary["library"]["revolutions_published"].get<uint64_t>(), revolutions) << summary;
  EXPECT_EQ(summary["library"]["revolutions_missing"], 0) << summary;
  // Only the key is required, because the count depends on the machine the test runs on.
  EXPECT_TRUE(summary["library"].contains("kernel_drops")) << summary;
  // The last revolution's host times: its first ray, then its packets, all
  // during the run, and the period of 15 revolutions a second.
  const json& times = summary["last_frame_times"];
  const int64_t acquisition = times.value("acquisition_ns", int64_t{0});
  // Together with the next three checks this pins the order: start of the run, first ray, first
  // packet, last packet, end of the run.
  EXPECT_GT(acquisition, before_ns) << summary;
  EXPECT_LE(acquisition, times.value("first_packet_receive_ns", int64_t{0})) << summary;
  EXPECT_LE(times.value("first_packet_receive_ns", int64_t{0}),
            times.value("last_packet_receive_ns", int64_t{0}))
      << summary;
  EXPECT_LT(times.value("last_packet_receive_ns", int64_t{0}), after_ns) << summary;
  // The period is about 66.7 ms, and 5 percent of it is 3.3 ms, so values from 63.3 to 70 ms pass.
  EXPECT_NEAR(times.value("scan_period_ns", 0.0), 1e9 / 15, 1e9 / 15 * 0.05) << summary;
  const std::string source = times.value("time_source", std::string());
  // Either of these may be in use after so short a run; "host" is not accepted.
  EXPECT_TRUE(source == "lidar_clock" || source == "receive_time") << summary;
  // The live figures went to standard error; document() above has already shown that standard
  // output held nothing but the JSON.
  EXPECT_TRUE(contains(stream.err, "rev/s")) << stream.err;
}

TEST_F(CliJson, RecordAndStatsSummariesAreOneDocument) {
  const std::string path = ::testing::TempDir() + "tavi_cli_json.mcap";
  const CliRun record = run({"record", path, "--duration", "1", "--json"});
  ASSERT_EQ(record.exit_code, 0) << record.err;
  const json recorded = document(record);
  EXPECT_EQ(recorded["file"], path);
  // The program has ended by now, so the reported size must be that of the finished file, not of
  // some moment before closing.
  EXPECT_EQ(recorded["bytes"], std::filesystem::file_size(path)) << recorded;
  EXPECT_GT(recorded.value("revolutions", uint64_t{0}), 0u) << recorded;
  std::filesystem::remove(path);

  const CliRun stats = run({"stats", "--duration", "0.5", "--json"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  const json counters = document(stats);
  EXPECT_GT(counters.value("revolutions_published", uint64_t{0}), 0u) << counters;
  // Every command sent had its answer by the time the counters were taken.
  EXPECT_EQ(counters["commands_sent"], counters["commands_answered"]) << counters;
  // An ASSERT, since the lines below index the first channel and must not run on an empty list.
  ASSERT_EQ(counters["channels"].size(), 1u) << counters;
  EXPECT_EQ(counters["channels"][0]["channel"], "single_port");
  EXPECT_GT(counters["channels"][0].value("datagrams_received", uint64_t{0}), 0u);
}

// Multicast only inside a namespace of the test's own.
TEST(CliJsonDiscover, ListsTheLidarsSeen) {
  // Declared outside because the lambda fills them inside the namespace and the checks follow
  // after it has returned.
  CliRun run;
  uint16_t port = 0;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_lidar_sim::SimulatorConfig config;
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    port = simulator->port();
    // No address is given: the tool has to find the simulator through its mDNS announcement.
    run = runCli({"discover", "--seconds", "2.5", "--json"});
  });
  // An empty text means that the lambda ran; otherwise it is the reason why no namespace could be
  // made.
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The library's discovery service writes notes of its own on standard
  // output ("Joined multicast group ..."); the tool's document is the block
  // from the line that opens it to the line that closes it.
  CliRun tool_part = run;
  // The match starts at the newline before the brace, hence the + 1. Without a match npos + 1
  // wraps to 0, which the first ASSERT below tells apart from output that really starts with the
  // brace.
  const size_t open = run.out.rfind("{\n", 0) == 0 ? 0 : run.out.find("\n{\n") + 1;
  const size_t close = run.out.rfind("\n}\n");
  ASSERT_TRUE(open != 0 || run.out.rfind("{\n", 0) == 0) << run.out;
  ASSERT_TRUE(close != std::string::npos && open < close) << run.out;
  // The 3 takes in the closing "\n}\n". If the brace opens at 5 and the closing part begins at 15,
  // 13 characters are cut out.
  tool_part.out = run.out.substr(open, close + 3 - open);
  const json seen = document(tool_part);
  EXPECT_EQ(seen["seconds"], 2.5);
  // The list must hold this lidar and no other, which can be asked for because the namespace keeps
  // out the devices of a real network.
  EXPECT_EQ(seen["lidars"], json::array({{{"ip", "127.0.0.1"}, {"port", port}}})) << seen;
  ASSERT_FALSE(seen["events"].empty()) << seen;
  EXPECT_EQ(seen["events"][0]["event"], "arrived");
  EXPECT_EQ(seen["events"][0]["port"], port);
}

TEST(StatusFields, LeaveOutTheLeastImportantFiguresFirst) {
  tavi_cli::StreamSnapshot now;
  // The figures fit each other: 180 revolutions in 12 seconds are 15 a second, and 180 times 3600
  // points are 648000.
  now.revolutions = 180;
  now.points = 648000;
  now.last_points = 3600;
  // Piped output keeps every figure, as before.
  const std::string full =
      "  12.0 s   15.0 rev/s  3600 pts/rev  180 revolutions  648000 points  missing 0  "
      "incomplete 0";
  EXPECT_EQ(tavi_cli::formatStatus(now, 12.0, 15.0), full);

  auto fields = tavi_cli::statusFields(now, 12.0, 15.0);
  fields.push_back({"|", 0, true});
  fields.push_back({"library  15.0 rev/s", 30});
  // Fields go whole until the line fits. The full line is 92 columns without the library part, 77
  // without the points and exactly 60 without the revolutions. At 21 only time and rate remain, at
  // 12 the rate alone, and at 5 that last field is cut. The separator goes with the library part.
  const struct {
    size_t width;
    std::string expected;
  } cases[] = {
      {200, full + "  |  library  15.0 rev/s"},
      {79, "  12.0 s   15.0 rev/s  3600 pts/rev  180 revolutions  missing 0  incomplete 0"},
      {60, "  12.0 s   15.0 rev/s  3600 pts/rev  missing 0  incomplete 0"},
      {21, "  12.0 s   15.0 rev/s"},
      {12, " 15.0 rev/s"},
      {5, " 15.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(tavi_cli::fitStatusFields(fields, c.width), c.expected);
  }
}

TEST(CliStatusLine, FitsAnEightyColumnTerminal) {
  auto simulator = tavi_test::startSimulator();
  std::string unavailable;
  const CliRun run =
      tavi_test::runCliOnTerminal({"stream", "--duration", "2.5", "--ip", "127.0.0.1", "--port",
                                   std::to_string(simulator->port())},
                                  80, unavailable);
  if (!unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The live line is rewritten in place ("\r...\033[K"); every version of it
  // and every other line stays within 79 columns.
  std::string text = run.out;
  // Each erase sequence is three bytes: escape, bracket and K. They take no column on the
  // terminal, so they must not count towards the width.
  for (size_t at = text.find("\033[K"); at != std::string::npos; at = text.find("\033[K")) {
    text.erase(at, 3);
  }
  size_t status_lines = 0;
  size_t begin = 0;
  // Splits at either character, since the live line returns with "\r". For "ab\rcd" the steps give
  // "ab", then "cd" with end at 5, and begin becomes 6, past the size, which ends the loop.
  while (begin <= text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    const std::string line = text.substr(begin, end - begin);
    // The closing summary also gives a rate, so lines with "streamed" are not counted as live
    // ones.
    if (contains(line, "rev/s") && !contains(line, "streamed")) {
      ++status_lines;
      // The loss counts have to survive the fitting at this width, even when other figures are
      // dropped.
      EXPECT_TRUE(contains(line, "missing") && contains(line, "incomplete")) << line;
    }
    if (!contains(line, "streamed") && !contains(line, "library:")) {
      // The closing summary and the "library:" lines are exempt from the limit. The limit is one
      // less than the 80 columns of the terminal, so the last column stays free.
      EXPECT_LE(line.size(), 79u) << line;
    }
    begin = end + 1;
  }
  // Without this the test would pass on output that has no live line at all.
  EXPECT_GE(status_lines, 1u) << run.out;
}

}  // namespace
