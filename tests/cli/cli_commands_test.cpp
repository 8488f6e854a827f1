/*
 * Runs the command-line tool through runCli against simulated lidars on the loopback address and
 * checks exit codes, output and the values the simulator holds. The CliCommands tests share a
 * fixture that starts a simulator and adds its address to each command. The CliDevice tests write
 * their own command lines, to cover missing, unreachable and file-configured devices as well as
 * malformed input.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "support/sim_device.h"

namespace {

using tavi_test::CliRun;
using tavi_test::runCli;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Google Test builds a new fixture for each test, so a value set in one test cannot show up in
// another.
class CliCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator_ = tavi_test::startSimulator(config);
  }

  std::vector<std::string> device() const {
    // The port is asked of the running simulator, so no fixed number is assumed.
    return {"--ip", "127.0.0.1", "--port", std::to_string(simulator_->port())};
  }

  CliRun run(std::vector<std::string> args) const {
    for (const auto& arg : device()) {
      args.push_back(arg);
    }
    return runCli(args);
  }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
};

TEST_F(CliCommands, InfoShowsIdentityAndReadableOptions) {
  const CliRun info = run({"info"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // The column padding is part of the expected text here and below, so a change of the layout has
  // to be made in these lines too.
  EXPECT_TRUE(contains(info.out, "serial number     TQ410SIM0001")) << info.out;
  EXPECT_TRUE(contains(info.out, "MAC_ADDRESS          02:54:51:00:24:01")) << info.out;
  EXPECT_TRUE(contains(info.out, "SCAN_SPEED           900")) << info.out;
  EXPECT_TRUE(contains(info.out, "IP_ADDRESS           127.0.0.1")) << info.out;
  EXPECT_TRUE(contains(info.out, "WARNING_INFO         0")) << info.out;
  // Actions and options without a read command are not listed.
  EXPECT_FALSE(contains(info.out, "ENABLE_STREAMING")) << info.out;
  // Library log lines below warnings stay off the console.
  EXPECT_FALSE(contains(info.out, "[info]")) << info.out;
}

TEST_F(CliCommands, SetAndGetUseTheOptionsStringForms) {
  struct Case {
    const char* option;
    const char* value;
    uint16_t read_code;
    // The bytes expected under read_code after the set, which checks the write independently of
    // the tool's own get.
    std::vector<uint8_t> stored;
  };
  const Case cases[] = {
      {"SCAN_SPEED", "1200", 0x205, {0x00, 0x00, 0x04, 0xB0}},
      {"filter_level", "0x10", 0x218, {0x00, 0x00, 0x00, 0x10}},
      {"IP_ADDRESS", "10.0.0.2", 0x201, {0x02, 0x00, 0x00, 0x0A}},
      {"SERIAL_NUMBER", "SN-CLI-42", 0x209, {'S', 'N', '-', 'C', 'L', 'I', '-', '4', '2'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const CliRun set = run({"set", c.option, c.value});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(simulator_->readValue(c.read_code), c.stored);
    const CliRun get = run({"get", c.option});
    EXPECT_EQ(get.exit_code, 0) << get.err;
    // Hexadecimal input is printed back in decimal, so 0x10 is expected as 16; the other values
    // return as typed. The std::string makes the comparison one of text and not of pointers.
    const std::string shown = c.option == std::string("filter_level") ? "16" : c.value;
    EXPECT_EQ(get.out, shown + "\n");
  }
}

TEST_F(CliCommands, FailuresExitOneWithAClearMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  // Each case stops for a different reason, and the message is only a fragment of what the tool
  // prints. "10.0.0" has three parts where an IPv4 address needs four, and SPECIAL_MODE is refused
  // because of the model given with --model.
  const Case cases[] = {
      {"unknown option", {"get", "NO_SUCH_OPTION"}, "unknown option 'NO_SUCH_OPTION'"},
      {"value not a number", {"set", "SCAN_SPEED", "fast"}, "SCAN_SPEED takes an unsigned integer"},
      {"value not an address", {"set", "IP_ADDRESS", "10.0.0"}, "takes a dotted IPv4 address"},
      {"no read command", {"get", "ENABLE_STREAMING"}, "cannot be read back"},
      {"not listed for the model",
       {"get", "SPECIAL_MODE", "--model", "multi_line"},
       "SPECIAL_MODE is not readable on the multi-line model"},
      {"read-only option", {"set", "FIRMWARE_VERSION", "x"}, "is not writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
  }
}

// Refused values must leave the simulator's stored value as it was; accepted ones must read back
// exactly as typed.
TEST_F(CliCommands, SetRefusesValuesTheOptionCannotHold) {
  struct Case {
    const char* name;
    const char* option;
    std::string value;
    uint16_t read_code;  // 0: none to read back
    const char* message;
  };
  const Case refused[] = {
      {"unknown scan speed", "SCAN_SPEED", "7", 0x205,
       "SCAN_SPEED takes 900, 1200, 1500 or 1800 (revolutions per minute"},
      {"speed between two", "SCAN_SPEED", "1000", 0x205, "SCAN_SPEED takes 900, 1200"},
      {"MAC address not hex", "MAC_ADDRESS", "zz", 0x203,
       "MAC_ADDRESS takes six hexadecimal pairs separated by colons"},
      {"MAC address too short", "MAC_ADDRESS", "02:54:51:00:24", 0x203, "MAC_ADDRESS takes six"},
      {"multicast MAC address", "MAC_ADDRESS", "03:54:51:00:24:01", 0x203, "of a unicast address"},
      {"port zero", "PORT", "0", 0x202, "PORT takes a port from 1 to 65535"},
      {"port above 16 bits", "PORT", "70000", 0x202, "PORT takes a port from 1 to 65535"},
      {"mask with a hole", "SUBNET_MASK", "255.0.255.0", 0x204, "SUBNET_MASK takes a subnet mask"},
      {"no address", "IP_ADDRESS", "0.0.0.0", 0x201, "IP_ADDRESS takes a unicast IPv4 address"},
      {"multicast address", "IP_ADDRESS", "224.0.0.251", 0x201, "IP_ADDRESS takes a unicast"},
      {"unknown protocol", "TRANSFER_PROTOCOL", "2", 0x207,
       "TRANSFER_PROTOCOL takes 0 (UDP) or 1 (TCP)"},
      {"serial number too long", "SERIAL_NUMBER", std::string(65, 'S'), 0x209,
       "SERIAL_NUMBER takes 1 to 64 printable characters"},
      {"streaming switch", "ENABLE_STREAMING", "5", 0, "ENABLE_STREAMING takes 0 (off) or 1 (on)"},
      {"wrong handshake", "INITIATE_DEVICE_CONNECTION", "5", 0,
       "INITIATE_DEVICE_CONNECTION takes only the connection-initiation value"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Taken before the command, so that the comparison afterwards works whatever value the
    // simulator starts with.
    const auto before = simulator_->readValue(c.read_code);
    const CliRun set = run({"set", c.option, c.value});
    EXPECT_EQ(set.exit_code, 1) << set.err;
    EXPECT_TRUE(contains(set.err, c.message)) << set.err;
    // The message also has to quote the refused value the way it was typed.
    EXPECT_TRUE(contains(set.err, ", not '" + c.value + "'")) << set.err;
    EXPECT_EQ(simulator_->readValue(c.read_code), before);  // nothing was written
  }
  // The MAC address mixes lower-case and upper-case digits, so its case has to survive the round
  // trip.
  const Case accepted[] = {
      {"scan speed", "SCAN_SPEED", "1800", 0x205, ""},
      {"MAC address", "MAC_ADDRESS", "02:54:51:0a:FF:02", 0x203, ""},
      {"port", "PORT", "2402", 0x202, ""},
      {"mask", "SUBNET_MASK", "255.255.240.0", 0x204, ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({"set", c.option, c.value}).exit_code, 0);
    const CliRun get = run({"get", c.option});
    EXPECT_EQ(get.out, c.value + "\n") << get.err;
  }
}

TEST(CliDevice, WithoutADeviceSaysWhichFlagsToGive) {
  const CliRun result = runCli({"get", "SCAN_SPEED"});
  // Exit code 2 sets a missing device apart from the 1 that a command gives when it fails at its
  // work.
  EXPECT_EQ(result.exit_code, 2);  // a usage error
  EXPECT_TRUE(contains(result.err, "give --ip ADDRESS")) << result.err;
}

TEST(CliDevice, UnreachableLidarIsNamedInTheError) {
  // A silent lidar, and a port nobody listens on (the simulator's, once stopped).
  tavi_lidar_sim::SimulatorConfig silent;
  silent.faults.silent = true;
  auto quiet = tavi_test::startSimulator(silent);
  auto gone = tavi_test::startSimulator();
  // Read while the simulator still runs; once it has stopped, this is the port without a listener.
  const std::string gone_port = std::to_string(gone->port());
  gone->stop();
  // Both situations have to give the same message with the address and port that were tried.
  for (const std::string& port : {std::to_string(quiet->port()), gone_port}) {
    SCOPED_TRACE(port);
    const CliRun result = runCli({"info", "--ip", "127.0.0.1", "--port", port});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, "the lidar at 127.0.0.1:" + port + "/udp does not answer"))
        << result.err;
    // Nothing may reach standard output on failure, so a script that reads it gets no partial
    // information.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST(CliDevice, MalformedCommandLinesFailAndEveryCommandHasHelp) {
  // These checks ask only for a non-zero exit code and leave the exact number open.
  EXPECT_NE(runCli({}).exit_code, 0);
  EXPECT_NE(runCli({"fly"}).exit_code, 0);
  EXPECT_NE(runCli({"get"}).exit_code, 0);
  // Names the device twice, by address and by file, and the file does not exist either, so the
  // command has two reasons to fail.
  EXPECT_NE(runCli({"info", "--ip", "127.0.0.1", "--config", "/nonexistent.toml"}).exit_code, 0);
  for (const char* command : {"info", "get", "set", "stream", "scan"}) {
    SCOPED_TRACE(command);
    const CliRun help = runCli({command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, "--ip")) << help.out;
    EXPECT_TRUE(contains(help.out, "--config")) << help.out;
  }
  EXPECT_TRUE(contains(runCli({"--help"}).out, "stream"));
}

// A header of 50,000 dotted parts once overflowed the TOML library's stack
// and ended the program with a crash.
TEST(CliDevice, AConfigurationFileWithADeepKeyIsRefused) {
  const std::string path = ::testing::TempDir() + "tavi_cli_deep_key.toml";
  {
    // The inner scope closes the stream, so the file is completely written before the tool reads
    // it.
    std::ofstream file(path);
    file << "[t";
    // "[t" is the first part and the loop adds 49,999 more, which makes 50,000, far above the
    // limit of 128 in the message.
    for (int i = 1; i < 50000; ++i) {
      file << ".t";
    }
    file << "]\n";
  }
  const CliRun info = runCli({"info", "--config", path});
  EXPECT_EQ(info.exit_code, 1);
  // The whole message is pinned, position included: column 2 is the first character after the
  // bracket.
  EXPECT_TRUE(contains(info.err, "tavi-lidar: cannot read " + path +
                                     ": Error parsing config file: key has more than 128 dotted "
                                     "parts (at line 1, column 2 of '" +
                                     path + "')\n"))
      << info.err;
  std::remove(path.c_str());
}

TEST(CliDevice, TakesTheLidarFromAConfigurationFile) {
  tavi_lidar_sim::SimulatorConfig config;
  // With TCP here, the test also depends on the protocol entry of the file reaching the
  // connection.
  config.transport = tavi_lidar_sim::Transport::kTcp;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  const std::string path = ::testing::TempDir() + "tavi_cli_device.toml";
  {
    std::ofstream file(path);
    // The file is written at run time because the port is known only once the simulator has
    // started.
    file << "[device.front]\nname = \"front\"\ntype = \"single_line\"\n\n"
            "[device.front.network]\nip = \"127.0.0.1\"\nprotocol = \"tcp\"\nport = "
         << simulator->port() << "\n";
  }
  // No address flags are given, so the address, port and protocol have to come from the file.
  const CliRun get = runCli({"get", "SERIAL_NUMBER", "--config", path});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "TQ410SIM0001\n");
  std::remove(path.c_str());
}

}  // namespace
