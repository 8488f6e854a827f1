// The tavi-lidar serve program itself: a lidar by --ip on a port it picks
// and prints, and every lidar of a device-manager file, each received by the
// published Foxglove client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "foxglove_agent.h"
#include "serve_support.h"

namespace {

// Runs the program and reads its output up to the URL it prints.
class ServeProgram {
 public:
  // The shell runs the command and 2>&1 folds its error output into the same pipe, so output()
  // shows both. If the line with the URL does not come, reading goes on until the program closes
  // its output, and url() stays empty; the tests assert on that first.
  ServeProgram(const std::string& arguments, size_t lidars) {
    const std::string command = std::string(TAVI_LIDAR_CLI_PATH) + " serve " + arguments + " 2>&1";
    program_ = ::popen(command.c_str(), "r");
    // "lidars?" takes both "1 lidar" and "2 lidars". The space after the port makes sure that all
    // its digits have been read before the match counts.
    const std::regex pattern("serving " + std::to_string(lidars) +
                             " lidars? at (ws://127\\.0\\.0\\.1:[0-9]+) ");
    char line[1024];
    std::smatch found;
    while (program_ != nullptr && std::fgets(line, sizeof(line), program_) != nullptr) {
      output_ += line;
      // The search covers everything read so far, so a line longer than the buffer, which fgets
      // hands over in pieces, still matches.
      if (std::regex_search(output_, found, pattern)) {
        url_ = found[1];
        // Stop here while the program keeps running; what it prints later waits in the pipe for
        // finish().
        break;
      }
    }
  }
  // When an assertion leaves a test early, the program is still waited for here; after finish()
  // the pointer is null and there is nothing to do.
  ~ServeProgram() {
    if (program_ != nullptr) {
      finish();
    }
  }
  ServeProgram(const ServeProgram&) = delete;
  ServeProgram& operator=(const ServeProgram&) = delete;

  const std::string& url() const { return url_; }
  const std::string& output() const { return output_; }
  // Reads the rest of the output; returns the exit status.
  int finish() {
    char line[1024];
    // Reading to the end before pclose lets the program write its last lines without meeting a
    // closed pipe. program_ must not be null here, which a non-empty url() implies.
    while (std::fgets(line, sizeof(line), program_) != nullptr) {
      output_ += line;
    }
    const int status = ::pclose(program_);
    program_ = nullptr;
    // This is the wait status as pclose gives it; 0 means a normal exit with code 0.
    return status;
  }

 private:
  FILE* program_ = nullptr;
  std::string output_;
  std::string url_;
};

TEST(FoxgloveServeCommand, ServesALidarOnThePortItPicksAndPrints) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  tavi_test::SimulatedLidar lidar("127.0.0.1", 400);
  ServeProgram program("--ip 127.0.0.1 --port " + std::to_string(lidar.port()) +
                           " --ws-port 0 --frequency 30 --duration 3",
                       1);
  ASSERT_FALSE(program.url().empty()) << program.output();
  EXPECT_EQ(program.url().find(":8765"), std::string::npos) << "--ws-port 0 picks a free port";
  {
    // The client lives in its own block, so it is gone before finish() waits for the program to
    // end.
    tavi_test::FoxgloveAgent agent(program.url());
    ASSERT_TRUE(agent.waitFor(tavi_test::isEvent("advertise"))) << agent.errors();
    agent.subscribe("/tavi-lidar/points");
    ASSERT_TRUE(agent.waitForCount(tavi_test::isMessageOn("/tavi-lidar/points"), 5))
        << agent.errors();
    agent.close();
    for (const auto& message : agent.points()) {
      tavi_test::expectRevolution(message, lidar);
    }
  }
  EXPECT_EQ(program.finish(), 0) << program.output();
  const std::string& output = program.output();
  EXPECT_NE(output.find("  /tavi-lidar/points  foxglove.PointCloud\n"), std::string::npos)
      << output;
  // The revolution count may be any number, but the message count must start with a nonzero digit,
  // so "0 messages sent" fails.
  EXPECT_TRUE(std::regex_search(output, std::regex("served [0-9]+ revolutions to 1 clients: "
                                                   "[1-9][0-9]* messages sent")))
      << output;
}

// The raw ranges run from 400 to 499 at the front and from 1500 to 1599 at the rear, so a
// revolution sent on the wrong channel fails the point check.
TEST(FoxgloveServeCommand, ServesEveryLidarOfAManagerFile) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  tavi_test::SimulatedLidar front("127.0.0.1", 400);
  tavi_test::SimulatedLidar rear("127.0.0.2", 1500);
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavi_serve_command_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServeProgram program(
      "--manager " + tavi_test::managerFile(dir, front, rear) + " --ws-port 0 --duration 3", 2);
  ASSERT_FALSE(program.url().empty()) << program.output();
  {
    tavi_test::FoxgloveAgent agent(program.url());
    const auto advertise = agent.waitFor(tavi_test::isEvent("advertise"));
    ASSERT_TRUE(advertise) << agent.errors();
    // A received message names its channel by id, so the advertisement is used to map ids back to
    // the simulators.
    std::map<uint32_t, const tavi_test::SimulatedLidar*> lidar_of;
    for (const auto& channel : (*advertise)["channels"]) {
      lidar_of[channel["id"].get<uint32_t>()] =
          channel["topic"] == "/front/points" ? &front : &rear;
      agent.subscribe(channel["topic"].get<std::string>());
    }
    // Two entries prove two distinct channel ids; a shared id would have collapsed into one.
    ASSERT_EQ(lidar_of.size(), 2u);
    ASSERT_TRUE(agent.waitForCount(tavi_test::isMessageOn("/front/points"), 3)) << agent.errors();
    ASSERT_TRUE(agent.waitForCount(tavi_test::isMessageOn("/rear/points"), 3)) << agent.errors();
    agent.close();
    for (const auto& message : agent.points()) {
      tavi_test::expectRevolution(message, *lidar_of.at(message.channel_id));
    }
  }
  EXPECT_EQ(program.finish(), 0) << program.output();
  std::filesystem::remove_all(dir);
  EXPECT_NE(program.output().find("  /rear/points  foxglove.PointCloud\n"), std::string::npos)
      << program.output();
}

}  // namespace
