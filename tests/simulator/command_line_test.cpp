// The program's flags, parsed into the simulator configuration.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/command_line.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tavi_lidar_sim::ProgramOptions;
using tavi_lidar_sim::Transport;

// An empty argument list leaves each field at its default, so a default changed in the parser
// fails here until this list is changed with it. `blast` is an optional: without a value, no blast
// was asked for.
TEST(SimulatorCommandLine, DefaultsMatchTheDocumentation) {
  const ProgramOptions o = tavi_lidar_sim::parseCommandLine({});
  EXPECT_EQ(o.config.bind_ip, "127.0.0.1");
  EXPECT_EQ(o.config.port, 2401);
  EXPECT_EQ(o.config.transport, Transport::kUdp);
  EXPECT_FALSE(o.config.multi_port);
  EXPECT_EQ(o.config.rpm, 900u);
  EXPECT_EQ(o.config.work_mode, 1u);
  EXPECT_EQ(o.config.send_spin_us, 50u);
  EXPECT_FALSE(o.config.mdns);
  EXPECT_EQ(o.status_interval.count(), 5);
  EXPECT_FALSE(o.blast.has_value());
}

// Each row is parsed on its own from a fresh argument list, and its predicate looks just at the
// fields the row is about. A repeated flag keeps its last value: `--port 1 --port 0` gives port 0.
TEST(SimulatorCommandLine, FlagsSetTheirFields) {
  const struct {
    std::vector<std::string> args;
    // The rows pass generic lambdas; their `auto&` becomes a const reference here, so a predicate
    // can read the options but not alter them.
    std::function<bool(const ProgramOptions&)> check;
  } cases[] = {
      {{"--tcp"}, [](auto& o) { return o.config.transport == Transport::kTcp; }},
      {{"--port", "0"}, [](auto& o) { return o.config.port == 0; }},
      {{"--port", "1", "--port", "0"}, [](auto& o) { return o.config.port == 0; }},
      {{"-h"}, [](auto& o) { return o.help; }},
      {{"--replay", "run.mcap", "--loop", "--rate", "2.5"},
       [](auto& o) {
         // Replay also switches the pacing to manual, though no flag in the row asks for it.
         // Comparing the rate with == is exact because 2.5 has an exact binary form.
         return o.replay_path == "run.mcap" && o.replay_loop && o.replay_rate == 2.5 &&
                o.config.pacing == tavi_lidar_sim::Pacing::kManual;
       }},
      {{"--help", "--ip", "10.1.2.3"}, [](auto& o) { return o.help; }},
      {{"--multi-port", "--port", "3000"},
       [](auto& o) {
         // With `--multi-port` the one `--port` value is the base of four consecutive ports, here
         // 3000 to 3003. The next row shows that a port flag of its own, `--imu-port 4000`,
         // overrides the derived number.
         return o.config.multi_port && o.config.command_port == 3000 &&
                o.config.point_cloud_port == 3001 && o.config.imu_port == 3002 &&
                o.config.log_port == 3003;
       }},
      {{"--multi-port", "--port=0", "--imu-port", "4000"},
       [](auto& o) { return o.config.command_port == 0 && o.config.imu_port == 4000; }},
      {{"--rpm", "1500", "--work-mode", "3"},
       [](auto& o) { return o.config.rpm == 1500 && o.config.work_mode == 3; }},
      {{"--serial", "SN-7"}, [](auto& o) { return o.config.serial_number == "SN-7"; }},
      {{"--mdns"}, [](auto& o) { return o.config.mdns; }},
      {{"--send-spin-us", "0"}, [](auto& o) { return o.config.send_spin_us == 0u; }},
      {{"--silent", "--wrong-crc"},
       [](auto& o) { return o.config.faults.silent && o.config.faults.wrong_crc; }},
      {{"--answer-delay", "250"},
       [](auto& o) { return o.config.faults.answer_delay.count() == 250; }},
      {{"--oversized-length", "129"},
       [](auto& o) { return o.config.faults.oversized_length_field == 129; }},
      {{"--drop-scan", "0.25"}, [](auto& o) { return o.config.faults.scan_drop_share == 0.25; }},
      {{"--duplicate-block", "5", "--swap-block", "7"},
       [](auto& o) {
         return o.config.faults.duplicate_block == 5 && o.config.faults.swap_block == 7;
       }},
      {{"--answer-limit", "3"}, [](auto& o) { return o.config.faults.answer_limit == 3u; }},
      {{"--tcp-close-after", "2"}, [](auto& o) { return o.config.faults.close_after == 2u; }},
      {{"--tcp-scan-writes", "back-to-back"},
       [](auto& o) {
         return o.config.faults.tcp_scan_writes == tavi_lidar_sim::TcpScanWrites::kBackToBack;
       }},
      {{"--tcp-scan-writes=split", "--tcp-split-bytes", "3"},
       [](auto& o) {
         // This row joins one flag to its value with '=' and separates the other by a space; the
         // parser takes both forms.
         return o.config.faults.tcp_scan_writes == tavi_lidar_sim::TcpScanWrites::kSplit &&
                o.config.faults.tcp_split_bytes == 3;
       }},
      {{"--blast", "--blast-revolutions", "100"},
       [](auto& o) {
         // The test of `o.blast` comes first so that a missing blast makes the row fail instead of
         // reading an empty optional.
         return o.blast && o.blast->revolutions == 100 &&
                o.config.pacing == tavi_lidar_sim::Pacing::kManual;
       }},
      {{"--ip", "10.1.2.3", "--allow-non-loopback"},
       [](auto& o) { return o.config.bind_ip == "10.1.2.3" && o.config.allow_non_loopback; }},
  };
  const std::string usage = tavi_lidar_sim::usageText();
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) {
      line += a + " ";
    }
    SCOPED_TRACE(line);
    EXPECT_TRUE(c.check(tavi_lidar_sim::parseCommandLine(c.args)));
    // Each long flag used in the table must also appear in the usage text, so a new row needs its
    // flag documented. Values and the short `-h` are skipped, and `--port=0` is cut at the '=' and
    // looked up as `--port`.
    for (const auto& a : c.args) {
      if (a.rfind("--", 0) == 0) {
        EXPECT_NE(usage.find(a.substr(0, a.find('='))), std::string::npos) << "documented";
      }
    }
  }
}

// Each row must throw std::invalid_argument or a type derived from it; another exception type
// fails the row. Some rows hold a single bad value, such as port 70000, above the 16-bit limit of
// 65535. Others hold flags that are fine alone but not in that combination, such as `--replay`
// with `--blast`.
TEST(SimulatorCommandLine, RejectsBadInput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--port"},
      {"--port", "70000"},
      {"--rpm", "fast"},
      {"--drop-scan", "1.5"},
      {"--send-spin-us", "1001"},
      {"--tcp=yes"},
      {"--tcp-scan-writes", "sometimes"},
      {"--tcp-split-bytes", "0"},
      {"--ip", "not-an-address"},
      {"--ip", "192.0.2.1"},  // non-loopback without --allow-non-loopback
      {"--loop"},             // replay flags without --replay
      {"--rate", "2"},
      {"--replay", "run.mcap", "--rate", "0"},
      {"--replay", "run.mcap", "--blast"},
  };
  for (const auto& args : cases) {
    // The trace shows just the first argument, which exists because no row is empty.
    SCOPED_TRACE(args[0]);
    EXPECT_THROW(tavi_lidar_sim::parseCommandLine(args), std::invalid_argument);
  }
}

}  // namespace
