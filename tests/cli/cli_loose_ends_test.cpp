// Ctrl-C while a command waits, bounds named plainly, option names listed,
// and the duration options of the long-running commands.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tavi_lidar/command_interface.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "support/sim_device.h"

namespace {

using namespace std::chrono_literals;
using tavi_test::CliProcess;
using tavi_test::CliRun;
using tavi_test::runCli;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A UDP socket on 127.0.0.1 that receives and never answers: a silent lidar.
class SilentLidar {
 public:
  // The port is left at 0, so bind has the kernel pick a free one, and getsockname then reads it
  // back for port(). No fixed number means parallel runs cannot collide.
  SilentLidar() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // getsockname takes this as the size of the buffer and writes back the size it filled, so it
    // must be set before the call.
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentLidar() { ::close(fd_); }
  // A copy would share the descriptor, and the second destructor would close a number that may by
  // then belong to another socket.
  SilentLidar(const SilentLidar&) = delete;
  SilentLidar& operator=(const SilentLidar&) = delete;
  uint16_t port() const { return port_; }
  // Whether a datagram arrived within `timeout`.
  bool received(std::chrono::milliseconds timeout) const {
    // poll returns 1 when a datagram is queued, 0 on timeout and -1 on error, so the last two both
    // read as not received. The datagram is not taken out, so once one has arrived later calls
    // return true at once.
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

TEST(CliLooseEnds, BoundsAreNamedPlainly) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } const cases[] = {
      {{"stats", "--duration", "-1", "--ip", "127.0.0.1"}, "'-1' must be 0 or more seconds"},
      {{"stream", "--duration", "-0.5", "--ip", "127.0.0.1"}, "'-0.5' must be 0 or more seconds"},
      {{"scan", "--png", "x.png", "--wait", "0", "--ip", "127.0.0.1"},
       "'0' must be more than 0 seconds"},
      {{"scan", "--png", "x.png", "--range", "-3", "--ip", "127.0.0.1"},
       "'-3' must be 0 or more metres"},
      {{"discover", "--duration", "-1"}, "'-1' must be more than 0 seconds"},
      {{"view", "--duration", "nan", "--ip", "127.0.0.1"}, "'nan' is not a number of seconds"},
  };
  for (const Case& c : cases) {
    // The label joins the command and its third argument, "stats -1" for the first row, so each
    // row needs at least three arguments.
    SCOPED_TRACE(c.args.front() + " " + c.args[2]);
    const CliRun run = runCli(c.args);
    // Status 2 stands for a value refused on the command line; the unknown option name in the next
    // test ends with 1 instead.
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(contains(run.err, c.expected)) << run.err;
    EXPECT_LT(run.err.size(), 200u) << run.err;  // one line, no 309-digit bound
  }
}

TEST(CliLooseEnds, GetAndSetHelpListTheOptionsAnUnknownNamePointsTo) {
  const CliRun unknown = runCli({"get", "BOGUS", "--ip", "127.0.0.1"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(contains(unknown.err, "'tavi-lidar get --help'")) << unknown.err;
  const CliRun get = runCli({"get", "--help"});
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_TRUE(contains(get.out, "Options it reads")) << get.out;
  // The spaces on both sides ask for the whole word, so a longer name that merely contains
  // SCAN_SPEED does not satisfy this.
  EXPECT_TRUE(contains(get.out, " SCAN_SPEED ")) << get.out;
  // The two help texts list different names: REBOOT must be absent here and present under set
  // below.
  EXPECT_FALSE(contains(get.out, "REBOOT")) << get.out;
  EXPECT_FALSE(contains(get.out, "INITIATE_DEVICE_CONNECTION")) << get.out;
  const CliRun set = runCli({"set", "--help"});
  EXPECT_TRUE(contains(set.out, "REBOOT")) << set.out;
}

TEST(CliLooseEnds, DurationOptionsEndTheCommand) {
  auto simulator = tavi_test::startSimulator();
  const std::string port = std::to_string(simulator->port());
  // No signal is sent to this run, so a status of 0 has to come from the command ending by itself
  // after its second.
  const CliRun view =
      runCli({"view", "--duration", "1", "--http-port", "0", "--ip", "127.0.0.1", "--port", port});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  const CliRun discover = runCli({"discover", "--help"});
  EXPECT_TRUE(contains(discover.out, "--duration,--seconds")) << discover.out;
  const CliRun old_spelling = runCli({"discover", "--seconds", "-2"});
  EXPECT_EQ(old_spelling.exit_code, 2) << old_spelling.err;  // the same option, checked alike
}

// The first Ctrl-C ends a wait at once: status 130, not the failure the wait
// would have ended with (1) after its full length.
TEST(CliLooseEnds, FirstInterruptEndsTheWait) {
  {
    SCOPED_TRACE("info against a lidar that never answers");
    SilentLidar lidar;
    CliProcess info({"info", "--ip", "127.0.0.1", "--port", std::to_string(lidar.port())});
    // The datagram proves the command has started and sent its probe. A signal sent straight after
    // the launch could arrive before the program handles SIGINT, and the default action would kill
    // it without status 130.
    ASSERT_TRUE(lidar.received(10s)) << "the probe never came";
    info.signal(SIGINT);
    // 130 is the shell convention for an interrupted command: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(info.wait(20s), 130) << info.err();
  }
  {
    SCOPED_TRACE("scan --wait 8 against a lidar that sends no revolution");
    tavi_lidar_sim::SimulatorConfig config;
    // With manual pacing the simulator answers requests but sends no revolution unasked, which
    // keeps scan in its wait until the signal.
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    const std::string png = (std::filesystem::temp_directory_path() /
                             ("tavi-scan-" + std::to_string(::getpid()) + ".png"))
                                .string();
    CliProcess scan({"scan", "--png", png, "--wait", "8", "--ip", "127.0.0.1", "--port",
                     std::to_string(simulator->port())});
    // The request to enable streaming marks the point where scan has connected and is about to
    // wait for data, so the signal falls in that phase.
    ASSERT_TRUE(simulator->waitForRequest(
        static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::ENABLE_STREAMING), 10s));
    scan.signal(SIGINT);
    EXPECT_EQ(scan.wait(20s), 130) << scan.err();
    // An interrupted scan must not leave an image behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(png));
  }
}

}  // namespace
