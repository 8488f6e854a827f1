// The tavi-lidar serve program itself: a lidar by --ip, a port it picks and
// prints, and the published Foxglove client receiving its revolutions.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "foxglove_agent.h"
#include "serve_support.h"

namespace {

TEST(FoxgloveServeCommand, ServesALidarOnThePortItPicksAndPrints) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  tavi_test::SimulatedLidar lidar("127.0.0.1", 400);
  const std::string command = std::string(TAVI_LIDAR_CLI_PATH) + " serve --ip 127.0.0.1 --port " +
                              std::to_string(lidar.port()) +
                              " --ws-port 0 --frequency 30 --duration 3 2>&1";
  FILE* program = ::popen(command.c_str(), "r");
  ASSERT_NE(program, nullptr);
  std::string output;
  char line[1024];
  std::smatch url;
  const std::regex url_pattern("serving 1 lidar at (ws://127\\.0\\.0\\.1:[0-9]+) ");
  while (std::fgets(line, sizeof(line), program) != nullptr) {
    output += line;
    if (std::regex_search(output, url, url_pattern)) {
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << output;
  const std::string address = url[1];
  EXPECT_EQ(address.find(":8765"), std::string::npos) << "--ws-port 0 picks a free port";
  {
    tavi_test::FoxgloveAgent agent(address);
    ASSERT_TRUE(agent.waitFor(tavi_test::isEvent("advertise"))) << agent.errors();
    agent.subscribe("/tavi-lidar/points");
    ASSERT_TRUE(agent.waitForCount(tavi_test::isMessageOn("/tavi-lidar/points"), 5))
        << agent.errors();
    agent.close();
    for (const auto& message : agent.points()) {
      tavi_test::expectRevolution(message, lidar);
    }
  }
  while (std::fgets(line, sizeof(line), program) != nullptr) {
    output += line;
  }
  EXPECT_EQ(::pclose(program), 0) << output;
  EXPECT_NE(output.find("  /tavi-lidar/points  foxglove.PointCloud\n"), std::string::npos)
      << output;
  EXPECT_TRUE(std::regex_search(output, std::regex("served [0-9]+ revolutions to 1 clients: "
                                                   "[1-9][0-9]* messages sent")))
      << output;
}

}  // namespace
